// QR code reader/generator. A read image fills the input and output with its text and is
// redrawn from it; otherwise the input is encoded at the chosen error-correction level.

export async function run({ action, state: s }, sdk) {
  if (action === "image" || action === "source") {
    const text = await sdk.call("qr.read", { text: s.source });
    const image = await sdk.call("qr.generate", { text, level: s.level });
    return { patch: { input: text, output: text, image } };
  }
  const text = String(s.input ?? "");
  if (text === "") return { patch: { output: "", image: "" } };
  const image = await sdk.call("qr.generate", { text, level: s.level });
  return { patch: { output: text, image } };
}
