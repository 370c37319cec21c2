import { describe, expect, it } from 'vitest';
import type { ApiReply } from './service';
import { accountLinks, fetchMembership, membershipLine, siteBase } from './membership';

const reply = (status: number, body: string): ApiReply => ({ status, ok: status >= 200 && status < 300, text: async () => body });

describe('account links and membership', () => {
  it.each([
    ['https://svc.example/', 'en', true, 'https://svc.example/website', 'https://svc.example/dashboard'],
    ['https://svc.example', 'zh-CN', false, 'https://svc.example/zh/website', 'https://svc.example/zh/signin'],
    ['', 'en', false, 'http://127.0.0.1:4000/website', 'http://127.0.0.1:4000/signin'],
  ] as const)('apiBase %j, locale %s, signed in %s', (apiBase, locale, signedIn, website, account) => {
    expect(accountLinks(siteBase(apiBase, 'http://127.0.0.1:4000', locale), signedIn)).toEqual({ website, account });
  });

  it.each([
    [{ plan: 'annual', paid_through: '2026-05-01' }, 'en', 'Annual supporter · 5/1/26'],
    [{ plan: 'annual', paid_through: '2026-05-01' }, 'zh-CN', '年度支持者 · 2026/5/1'],
    [{ plan: 'lifetime', paid_through: null }, 'en', 'Lifetime supporter'],
    [{ plan: 'founder' }, 'zh-CN', '终身支持者'],
  ] as const)('%j in %s reads %j', (membership, locale, line) => {
    expect(membershipLine(membership, locale)).toBe(line);
  });

  it.each([
    ['an active membership', reply(200, '{"active":{"plan":"annual","paid_through":"2026-05-01"}}'), { plan: 'annual', paid_through: '2026-05-01' }],
    ['none', reply(200, '{"active":null}'), null],
    ['a refused request', reply(401, '{"active":{"plan":"annual"}}'), null],
    ['a reply that is not JSON', reply(200, 'oops'), null],
  ])('GET /api/account with %s', async (_, answer, expected) => {
    expect(await fetchMembership(async (path) => (expect(path).toBe('/api/account'), answer))).toEqual(expected);
  });
});
