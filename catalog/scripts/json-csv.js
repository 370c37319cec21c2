// JSON to CSV: the one-operation script, except that the operation gets the input once, as `text`.
// A JSON input writes to a longer argument text than itself (its quotes are escaped), so with the state's
// own `input` (and the previous `output`) beside it a 10 MiB input would pass the 20 MiB argument limit;
// the operation reads neither.
export async function run({ state: s }, sdk) {
  if ((s.input ?? "") === "") return { patch: { output: "" } };
  const { input, output, ...options } = s;
  return { patch: { output: await sdk.call("csv.encode", { ...options, text: input }) } };
}
