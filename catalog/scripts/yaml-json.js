// YAML to JSON, indented like the JSON tool's output.

function indentOf(choice) {
  if (choice === "Minified") return "";
  if (choice === "Tab") return "\t";
  return parseInt(String(choice), 10);
}

export async function run({ state: s }, sdk) {
  const text = String(s.input ?? "");
  if (text.trim() === "") return { patch: { output: "" } };
  const value = await sdk.call("yaml.parse", { text });
  return { patch: { output: JSON.stringify(value, null, indentOf(s.indent)) } };
}
