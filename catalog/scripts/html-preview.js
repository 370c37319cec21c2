// HTML preview: the page is shown by the isolated preview node, so the script only copies it.

export function run({ state: s }) {
  return { patch: { output: s.input } };
}
