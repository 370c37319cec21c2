// URL encode/decode of a URI component; encoding also escapes ! ' ( ) *, which
// encodeURIComponent leaves alone.

export async function run({ state: s }) {
  const text = String(s.input ?? "");
  if (text === "") return { patch: { output: "" } };
  if (s.mode === "Decode") return { patch: { output: decodeURIComponent(s.plus ? text.replace(/\+/g, " ") : text) } };
  let output = encodeURIComponent(text).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
  if (s.standard === "Form Data") output = output.replace(/%20/g, "+");
  return { patch: { output } };
}
