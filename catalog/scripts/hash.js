// Hash generator over the typed text or a loaded file. Loading a file switches to file mode,
// typing switches back; every other run keeps the mode it had.

export async function run({ action, state: s }, sdk) {
  const fileMode = action === "fileBase64" ? true : action === "input" ? false : Boolean(s.fileMode);
  const output = await sdk.call("hash", {
    text: s.input,
    base64: fileMode ? s.fileBase64 : "",
    lowercase: s.lowercase,
  });
  return { patch: { output, fileMode } };
}
