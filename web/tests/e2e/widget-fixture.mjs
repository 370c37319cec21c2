// A test-only tool package holding one of each widget that the official tools do not cover alone.
export const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
export const SVG = `data:image/svg+xml;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>').toString('base64')}`;
const text = (en) => ({ en, 'zh-CN': en });

export function fixture(networkImage) {
  const found = Array.from({ length: 12 }, (_, i) => ({ value: `item-${i + 1}`, index: i, group: i % 4 === 1 ? 'kept' : 'other' }));
  const page = [
    '<h1 id="heading">Preview</h1>',
    '<script>document.title = "ran"</script>',
    '<a id="link" href="https://example.com/away">away</a>',
    '<p id="handler" onclick="alert(1)" onmouseover="alert(2)">hover</p>',
    `<img id="inline" alt="inline" src="${PNG}">`,
    `<img id="remote" alt="remote" src="${networkImage}">`,
  ].join('\n');
  return {
    definition: {
      schemaVersion: 1,
      id: 'user.widget-fixture',
      version: '1.0.0',
      title: text('Widget fixture'),
      description: text('Test-only package'),
      icon: 'W',
      keywords: [],
      autoRun: false,
      initialState: { input: '', notes: '', output: '', found, page, picture: PNG, vector: SVG },
      ui: {
        type: 'stack',
        children: [
          { type: 'toolbar', children: [{ type: 'button', label: text('Upper'), action: 'upper' }] },
          {
            type: 'split',
            props: { direction: 'horizontal', ratio: 90 },
            children: [
              { type: 'editor', bind: 'input' },
              { type: 'editor', bind: 'notes' },
            ],
          },
          { type: 'editor', bind: 'output', props: { output: true } },
          { type: 'matches', bind: 'found' },
          { type: 'html', bind: 'page', label: text('Page') },
          { type: 'image', bind: 'picture', label: text('Picture'), props: { output: true } },
          { type: 'image', bind: 'vector', label: text('Vector'), props: { output: true } },
        ],
      },
      samples: [],
      tests: [],
    },
    script: [
      'export async function run({ action, state: s }) {',
      '  if (action === "upper") return { patch: { input: String(s.input).toUpperCase() } };',
      '  return { patch: { output: "length " + String(s.input).length } };',
      '}',
    ].join('\n'),
  };
}

