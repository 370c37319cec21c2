// Markdown preview: the input rendered to HTML (GitHub Flavored Markdown).

export async function run({ state: s }, sdk) {
  return { patch: { output: await sdk.call("markdown.render", { text: s.input }) } };
}
