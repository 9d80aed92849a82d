export { RulesView } from "./RulesView";
