export { StatsView } from "./StatsView";
export { StatsSettingsCard, useStatsSettingsDraft, type StatsDraft, type StatsSettings } from "./StatsCard";
export { readStatsEnabled, setStatsEnabled, useStatsEnabled } from "./enabled";
