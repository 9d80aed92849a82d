import { setRegionFunction } from "../../state/appState";
import { regionOf } from "./regions";

// Node records of the application state carry their region.
setRegionFunction((name) => regionOf(name) ?? "");

export { ProxiesView } from "./ProxiesView";
export { regionOf, RegionFlag, stripFlags, WithFlags } from "./regions";
