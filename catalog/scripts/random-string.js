// Random string generator: the whole state carries the length, count and alphabet.

export async function run({ state: s }, sdk) {
  return { patch: { output: await sdk.call("random.string", s) } };
}
