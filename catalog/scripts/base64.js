// Base64 text encode/decode, with the URL-safe alphabet as an option when encoding.

export async function run({ state: s }, sdk) {
  const text = String(s.input ?? "");
  if (text === "") return { patch: { output: "" } };
  let output = await sdk.call(s.mode === "Decode" ? "base64.decode" : "base64.encode", { text });
  if (s.urlSafe && s.mode === "Encode") output = output.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return { patch: { output } };
}
