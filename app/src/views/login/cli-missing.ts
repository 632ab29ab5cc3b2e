// The program's answer when it finds no Velka CLI, read into its parts: the install command,
// other hints, and the places searched (one per line after "Search notes:").
export interface CliMissing {
  install: string | null;
  hints: string[];
  places: string[];
}

// The sign-in check puts the step that failed in front: "[Step 2/3 - ensure_instance] Velka CLI not found."
const NOT_FOUND = /^(?:\[[^\]\n]*\]\s*)?Velka CLI not found\b/;
const INSTALL = /Please install via:\s*$/;
const NOTES = /^(Search notes|Notes):\s*$/;

export function parseCliMissing(text: string | null | undefined): CliMissing | null {
  if (!text || !NOT_FOUND.test(text.trimStart())) return null;
  const lines = text.split('\n');
  const out: CliMissing = { install: null, hints: [], places: [] };
  let inNotes = false;
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i].trim();
    if (inNotes) {
      if (line !== '') out.places.push(line);
      continue;
    }
    if (NOTES.test(line)) {
      inNotes = true;
      continue;
    }
    if (i === 0) {
      // "Velka CLI not found. Please install via:" — the command is on the next line
      if (INSTALL.test(line)) {
        const next = lines.slice(i + 1).find((l) => l.trim() !== '');
        if (next !== undefined) {
          out.install = next.trim();
          i = lines.indexOf(next);
        }
      }
      continue;
    }
    if (line !== '') out.hints.push(line);
  }
  return out;
}
