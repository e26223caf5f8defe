'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function adaptateur() {
  const ctx = { console };
  ctx.window = ctx;
  ctx.self = ctx;
  vm.createContext(ctx);
  for (const f of ['chart.umd.js', 'adapter-utc.js']) {
    vm.runInContext(fs.readFileSync(path.join(__dirname, '../../ui/vendor/chartjs', f), 'utf8'), ctx, { filename: f });
  }
  return new ctx.Chart._adapters._date({});
}

const A = adaptateur();
const utc = (...a) => Date.UTC(...a);

test('time axis dates are read, stepped and written in UTC', () => {
  const t = utc(2024, 0, 31, 13, 45, 10);
  assert.equal(A.format(t, 'dd/MM/yyyy HH:mm:ss'), '31/01/2024 13:45:10');
  assert.equal(A.parse('2024-05-03 14:30'), utc(2024, 4, 3, 14, 30));
  assert.equal(A.parse('2024-05-03'), utc(2024, 4, 3));
  assert.equal(A.parse('2024-05-03T14:30:00+02:00'), utc(2024, 4, 3, 12, 30));
  assert.equal(A.parse(null), null);
  assert.equal(A.startOf(t, 'day'), utc(2024, 0, 31));
  assert.equal(A.startOf(t, 'isoWeek', true), utc(2024, 0, 29), 'weeks start on Monday');
  assert.equal(A.startOf(t, 'month'), utc(2024, 0, 1));
  assert.equal(A.startOf(t, 'quarter'), utc(2024, 0, 1));
  assert.equal(A.endOf(t, 'day'), utc(2024, 1, 1) - 1);
  assert.equal(A.add(t, 1, 'month'), utc(2024, 1, 29, 13, 45, 10), 'month end clamps to February 29');
  assert.equal(A.add(t, 2, 'hour'), utc(2024, 0, 31, 15, 45, 10));
  assert.equal(A.diff(utc(2024, 2, 1), utc(2024, 0, 31), 'month'), 1);
  assert.equal(A.diff(utc(2024, 0, 8), utc(2024, 0, 1), 'week'), 1);
  assert.equal(A.diff(utc(2025, 0, 1), utc(2024, 0, 1), 'year'), 1);
  assert.equal(A.format(utc(2024, 7, 15), 'MMM yyyy'), 'août 2024');
});
