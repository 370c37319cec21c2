import { describe, expect, it } from 'vitest';
import { glyphTooltip, unnamedFields } from './controlNames';
import type { UiNode } from './lists';

describe('names of unnamed controls', () => {
  it.each([
    ['ϟ', 'en', 'Paste, run and copy the result'],
    [' ϟ ', 'zh-CN', '粘贴、运行并复制结果'],
    ['▣', 'en', 'Copy'],
    ['Sample', 'en', null],
    ['ϟϟ', 'en', null],
  ] as const)('%j in %s is explained as %j', (caption, locale, expected) => {
    expect(glyphTooltip(caption, locale)).toBe(expected);
  });

  it('names fields without a label by their bind, leaves labelled and unknown ones alone', () => {
    const ui: UiNode = {
      type: 'stack',
      children: [
        { type: 'toolbar', children: [{ type: 'select', bind: 'kind' }, { type: 'input', bind: 'count', label: { en: 'How many', 'zh-CN': '多少' } }] },
        { type: 'input', bind: 'zoneDraft', label: { en: '', 'zh-CN': '' } },
        { type: 'input', bind: 'somethingNew' },
        { type: 'editor', bind: 'input' },
      ],
    };
    expect([...unnamedFields(ui, 'en')]).toEqual([['kind', 'Version'], ['zoneDraft', 'Time zone to add']]);
    expect(unnamedFields(ui, 'zh-CN').get('kind')).toBe('版本');
  });
});
