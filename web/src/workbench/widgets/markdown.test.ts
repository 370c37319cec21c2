import { describe, expect, it } from 'vitest';
import { externalLink } from './markdown';

describe('links of the Markdown preview', () => {
  it.each([
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['  HTTP://Example.com ', 'http://example.com/'],
    ['mailto:me@example.com', 'mailto:me@example.com'],
    ['tel:+441234', 'tel:+441234'],
    ['javascript:alert(1)', null],
    ['/?tool=official.json', null],
    ['other.html', null],
    ['//example.com/x', null],
    ['file:///etc/passwd', null],
    ['https://', null],
  ])('%s opens %s', (href, expected) => {
    expect(externalLink(href)).toBe(expected);
  });
});
