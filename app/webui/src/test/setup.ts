import { configure } from "@testing-library/react";

// Every find and waitFor waits on a condition; a loaded CI machine can take
// more than the library's default second to render, so the limit only
// bounds how long a real failure takes to show.
configure({ asyncUtilTimeout: 10_000 });
