'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { chargerMain } = require('./charger-page.js');

const page = chargerMain();

test('the time to the quota reset counts to the next Paris midnight, clock-change days included', () => {
  const cas = [
    // An ordinary summer evening: 21:55 in Paris.
    ['2025-07-14T19:55:00Z', 'réinitialisation dans 2 h 05 min'],
    ['2025-07-14T21:01:00Z', 'réinitialisation dans 59 min'],
    ['2025-07-14T21:59:30Z', 'réinitialisation dans 1 min'],
    ['2025-07-14T21:59:59.500Z', 'réinitialisation dans 1 min'],
    ['2025-07-14T22:00:00Z', 'réinitialisation dans 24 h 00 min'],
    // 30 March 2025 lasts 23 hours in Paris: 00:30 and 01:30 before the change, 12:00 after it.
    ['2025-03-29T23:30:00Z', 'réinitialisation dans 22 h 30 min'],
    ['2025-03-30T00:30:00Z', 'réinitialisation dans 21 h 30 min'],
    ['2025-03-30T10:00:00Z', 'réinitialisation dans 12 h 00 min'],
    // 26 October 2025 lasts 25 hours: 00:30 summer time, then 02:30 twice.
    ['2025-10-25T22:30:00Z', 'réinitialisation dans 24 h 30 min'],
    ['2025-10-26T00:30:00Z', 'réinitialisation dans 22 h 30 min'],
    ['2025-10-26T01:30:00Z', 'réinitialisation dans 21 h 30 min'],
    // The evening before a change counts on the evening's own offset.
    ['2025-03-29T22:30:00Z', 'réinitialisation dans 30 min'],
    ['2025-10-25T21:30:00Z', 'réinitialisation dans 30 min'],
    // Winter, and the turn of a year.
    ['2025-12-31T22:45:00Z', 'réinitialisation dans 15 min'],
  ];
  for (const [instant, attendu] of cas) assert.equal(page.avantRemiseQuota(Date.parse(instant)), attendu, instant);
});
