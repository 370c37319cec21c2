// UUID/ULID: "Generate" makes new identifiers; every other run decodes the input.

export async function run({ action, state: s }, sdk) {
  if (action === "generate") {
    const ids = await sdk.call("uuid.generate", { kind: s.kind, count: Number(s.count) });
    return { patch: { output: s.lowercase ? ids : ids.toUpperCase() } };
  }
  const text = String(s.input ?? "").trim();
  if (text === "") return { patch: { details: {} } };
  return { patch: { details: await sdk.call("uuid.decode", { text }) } };
}
