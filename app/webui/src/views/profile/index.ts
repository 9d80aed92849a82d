export { ProfileView } from "./ProfileView";
export { NodeBadgeFeed } from "./hooks";
