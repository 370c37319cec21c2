// Lorem Ipsum generator: the whole state carries the count and the unit.

export async function run({ state: s }, sdk) {
  return { patch: { output: await sdk.call("lorem.generate", s) } };
}
