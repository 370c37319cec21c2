// JSON format/validate: parse (JSON or JSON5), optionally select with a JSONPath, show as text and tree.

function indentOf(choice) {
  if (choice === "Minified") return "";
  if (choice === "Tab") return "\t";
  return parseInt(String(choice), 10);
}

export async function run({ state: s }, sdk) {
  const text = String(s.input ?? "");
  if (text.trim() === "") return { patch: { output: "", tree: {} } };
  let value = await sdk.call("json.parse", { text, format: s.format });
  if (s.path) value = await sdk.call("jsonpath", { text, path: s.path });
  return { patch: { output: JSON.stringify(value, null, indentOf(s.indent)), tree: value } };
}
