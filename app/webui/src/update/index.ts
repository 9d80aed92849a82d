// Self-update: the provider the shell mounts and the sidebar card it
// shows in its foot.
import { updateCard } from "../shell/registry";
import { UpdateCard } from "./UpdateCard";

export { parseNotes, progressText, type NoteGroup } from "./notes";
export { UpdateCard } from "./UpdateCard";
export { CHECK_EVERY_MS, FIRST_CHECK_MS, UpdateProvider, useAppUpdate, type AppUpdate, type ManualCheck } from "./UpdateProvider";

updateCard.set(UpdateCard);
