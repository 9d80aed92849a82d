// Commands the page knows that the application does not answer yet. The
// list only shrinks: a command leaves it when the application gains it.
export const NOT_YET_IN_APP: readonly string[] = [];
