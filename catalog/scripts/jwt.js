// JWT debugger: decode a token, verify it with a secret or key, and sign an edited header and payload.

export async function run({ action, state: s }, sdk) {
  if (action === "header" || action === "payload") return { patch: { status: "Modified — sign to regenerate" } };
  if (action === "sign") {
    const input = await sdk.call("jwt.sign", { header: s.header, payload: s.payload, secret: s.secret, algorithm: s.algorithm });
    return { patch: { input, status: "Signed" } };
  }
  const text = String(s.input ?? "");
  if (text.trim() === "") return { patch: { header: "{}", payload: "{}", status: "No input" } };
  const decoded = await sdk.call("jwt.decode", { text });
  const status = s.secret
    ? await sdk.call("jwt.verify", { text, secret: s.secret, algorithm: s.algorithm })
    : "Decoded (signature not verified)";
  return {
    patch: {
      header: JSON.stringify(decoded.header, null, 2),
      payload: JSON.stringify(decoded.payload, null, 2),
      status,
    },
  };
}
