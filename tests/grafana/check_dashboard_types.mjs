// Type-checks a Grafana dashboard (JSON) against @grafana/schema with TypeScript.
//
//   node check_dashboard_types.mjs DASHBOARD.json NPM_DIR WORK_DIR
//
// NPM_DIR holds node_modules/ with typescript and @grafana/schema (scripts/npm-fetch.sh puts
// them there). The dashboard is written into a .ts file as an object literal followed by
// `satisfies`: a JSON module import would widen its literals ("timeseries" to string) and
// skip the check of properties that the types do not have. Beside the dashboard, two broken
// copies of it must fail, each with the error expected: otherwise the types could have
// resolved to `any` and passed everything. Exit status 0 when all holds, 1 when not, 77 (a
// skip for ctest) when the packages are missing.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [dashboardPath, npmDir, workDir] = process.argv.slice(2);
if (!workDir) {
  console.error('usage: check_dashboard_types.mjs DASHBOARD.json NPM_DIR WORK_DIR');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.resolve(npmDir, 'node_modules');
const tsc = path.join(modules, 'typescript', 'lib', 'tsc.js');
for (const needed of [tsc, path.join(modules, '@grafana', 'schema', 'package.json')]) {
  if (!fs.existsSync(needed)) {
    console.log(`skipped: ${needed} is missing; bash scripts/deps.sh tests fetches it`);
    process.exit(77);
  }
}

const dashboard = JSON.parse(fs.readFileSync(dashboardPath, 'utf8'));

// Broken copies: a wrong field type that the Dashboard type refuses, and a misspelt option
// value that only the panel plugin's own types refuse.
const canaries = [
  {
    name: 'canary_grid_position',
    broken: (d) => { d.panels[0].gridPos.h = String(d.panels[0].gridPos.h); },
    expected: /Type 'string' is not assignable to type 'number'/,
  },
  {
    name: 'canary_legend_mode',
    broken: (d) => {
      d.panels.find((p) => p.type === 'timeseries').options.legend.displayMode = 'lists';
    },
    expected: /Type '"lists"' is not assignable to type/,
  },
];

// The source that checks `value`: as a whole against Dashboard, and its panels against the
// types of their plugins.
function checkSource(value) {
  const literal = (v) => JSON.stringify(v, null, 2);
  return [
    "import type { Dashboard } from '@grafana/schema';",
    "import type { checkedPanels, json } from './dashboard_types';",
    '',
    `export const dashboard = ${literal(value)} satisfies json<Dashboard>;`,
    '',
    `export const panels = ${literal({ panels: value.panels })} satisfies json<checkedPanels>;`,
    '',
  ].join('\n');
}

const dir = path.resolve(workDir);
fs.rmSync(dir, { recursive: true, force: true });
fs.mkdirSync(dir, { recursive: true });
fs.symlinkSync(modules, path.join(dir, 'node_modules'));
fs.copyFileSync(path.join(here, 'dashboard_types.ts'), path.join(dir, 'dashboard_types.ts'));
const files = { dashboard: dashboard };
for (const canary of canaries) {
  const copy = structuredClone(dashboard);
  canary.broken(copy);
  files[canary.name] = copy;
}
for (const [name, value] of Object.entries(files))
  fs.writeFileSync(path.join(dir, `${name}.ts`), checkSource(value));
fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
  compilerOptions: {
    strict: true,
    noEmit: true,
    target: 'es2022',
    module: 'esnext',
    // Honours the exports map of @grafana/schema, through which the panel types are found.
    moduleResolution: 'bundler',
    // The package's own declarations are taken as they come; only ours are checked.
    skipLibCheck: true,
    types: [],
  },
  files: Object.keys(files).map((name) => `${name}.ts`),
}));

// One tsc run for all of them (a run takes seconds); its diagnostics, by file.
let output = '';
try {
  output = execFileSync(process.execPath, [tsc, '-p', dir, '--pretty', 'false'],
                        { cwd: dir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
} catch (e) {
  output = `${e.stdout || ''}${e.stderr || ''}`;
}
const lines = output.split('\n').filter((line) => line.trim());
const errorsOf = (name) => lines.filter((line) => line.startsWith(`${name}.ts(`));
const unplaced = lines.filter((line) => !Object.keys(files).some((n) => line.startsWith(`${n}.ts(`)));

let failed = false;
if (unplaced.length) {
  failed = true;
  console.log(`FAILED: tsc said:\n${unplaced.join('\n')}`);
}
for (const canary of canaries) {
  const errors = errorsOf(canary.name);
  const refusal = errors.find((line) => canary.expected.test(line));
  if (refusal) {
    console.log(`ok: the copy with ${canary.name.replace('canary_', '')} broken is refused: ${refusal}`);
  } else {
    failed = true;
    console.log(`FAILED: ${canary.name} was expected to fail with ${canary.expected}; tsc said:`);
    console.log(errors.join('\n') || '(nothing)');
  }
}
const errors = errorsOf('dashboard');
if (errors.length) {
  failed = true;
  console.log(`FAILED: ${dashboardPath} does not satisfy the types; tsc said:\n${errors.join('\n')}`);
} else if (!failed) {
  console.log(`ok: ${dashboardPath} satisfies the Dashboard type and its panels' types`);
}
process.exit(failed ? 1 : 0);
