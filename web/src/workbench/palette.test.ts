import { describe, expect, it } from 'vitest';
import { matchScore, searchActions, searchTools } from './palette';
import type { Package } from './lists';

function tool(id: string, en: string, zh: string, keywords: string[] = []): Package {
  return { definition: { id, version: '1.0.0', title: { en, 'zh-CN': zh }, icon: '', keywords, initialState: {}, ui: { type: 'stack' } }, script: '' } as Package;
}

const TOOLS = [
  tool('official.unix-time', 'Unix Time Converter', 'Unix 时间转换', ['unix', 'time']),
  tool('official.json', 'JSON Format/Validate', 'JSON 格式化/校验', ['json', 'format']),
  tool('official.base64', 'Base64 String Encode/Decode', 'Base64 文本编码/解码', ['base64']),
  tool('official.hash', 'Hash Generator', '哈希生成器', ['hash']),
  tool('official.yaml-json', 'YAML to JSON', 'YAML 转 JSON', ['yaml', 'json']),
  tool('official.color', 'Color Converter', '颜色转换', ['color']),
  tool('official.certificate', 'Certificate Decoder (X.509)', '证书解析 (X.509)', ['certificate']),
  tool('official.uuid', 'UUID/ULID Generate/Decode', 'UUID/ULID 生成/解码', ['uuid', 'ulid']),
  tool('official.diff', 'Text Diff Checker', '文本差异对比', ['diff']),
];

describe('palette search', () => {
  it.each([
    ['sha', 'official.hash'],
    ['md5', 'official.hash'],
    ['epoch', 'official.unix-time'],
    ['timestamp', 'official.unix-time'],
    ['pretty', 'official.json'],
    ['yml', 'official.yaml-json'],
    ['b64', 'official.base64'],
    ['rgb', 'official.color'],
    ['colour', 'official.color'],
    ['guid', 'official.uuid'],
    ['ssl', 'official.certificate'],
    ['compare', 'official.diff'],
    ['JSON', 'official.json'],
    ['哈希', 'official.hash'],
    ['jsnfmt', 'official.json'],
    ['hash gen', 'official.hash'],
  ])('%s finds %s first', (query, id) => {
    expect(searchTools(query, TOOLS, 'en')[0]?.id).toBe(id);
  });

  it('finds nothing for letters no title holds, and lists every tool in order for an empty query', () => {
    expect(searchTools('zzqx', TOOLS, 'en')).toEqual([]);
    expect(searchTools('', TOOLS, 'en').map((i) => i.id)).toEqual(TOOLS.map((t) => t.definition.id));
  });

  it('shows titles in the locale', () => {
    expect(searchTools('hash', TOOLS, 'zh-CN')[0]).toMatchObject({ id: 'official.hash', title: '哈希生成器' });
  });

  it.each([
    ['json', 'JSON', 100],
    ['json', 'JSON Format', 90],
    ['format', 'JSON Format', 80],
    ['son', 'JSON', 60],
    ['xyz', 'JSON', 0],
  ])('%s against %s scores %i', (query, text, score) => {
    expect(matchScore(query, text)).toBe(score);
  });

  it('matches actions by title or word only when the query is close', () => {
    const actions = [{ id: 'sample', title: 'Load the sample', words: ['example'] }, { id: 'copy', title: 'Copy output' }];
    expect(searchActions('copy', actions).map((a) => a.id)).toEqual(['copy']);
    expect(searchActions('example', actions).map((a) => a.id)).toEqual(['sample']);
    expect(searchActions('cpy', actions)).toEqual([]);
  });
});
