// Checks the links between the README and the guides: every relative link of a Markdown
// file names a file of the tree and, with #anchor, a heading of that file; every
// docs/NAME.md#anchor that another file (a manifest's comment) names does as well.
//
//   node check_links.mjs ROOT FILE...
//
// Anchors are made from headings as GitHub makes them: lower case, punctuation other than
// '-' and '_' dropped, each blank a '-', a repeated one numbered (-1, -2). Links with a
// scheme (https:, mailto:) are not followed. Prints each dead link with its file and line;
// exit status 1 when there is one.
import fs from 'node:fs';
import path from 'node:path';

const [root, ...files] = process.argv.slice(2);
if (!root || files.length === 0) {
  console.error('usage: check_links.mjs ROOT FILE...');
  process.exit(2);
}

// The anchors of a Markdown file's headings (outside fenced and indented code).
const anchorCache = new Map();
function anchorsOf(file) {
  if (anchorCache.has(file)) return anchorCache.get(file);
  const anchors = new Set();
  const seen = new Map();
  let fenced = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (/^\s*```/.test(line)) fenced = !fenced;
    const heading = !fenced && /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (!heading) continue;
    let slug = heading[1].toLowerCase()
      .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/[^\p{L}\p{N}\s_-]/gu, '')
      .replace(/\s/g, '-');
    const n = seen.get(slug) || 0;
    seen.set(slug, n + 1);
    if (n > 0) slug = `${slug}-${n}`;
    anchors.add(slug);
  }
  anchorCache.set(file, anchors);
  return anchors;
}

// The links of a file: [text](target) in Markdown outside code, and docs/NAME.md#anchor in
// any file; each with its line number.
function linksOf(file) {
  const links = [];
  const markdown = file.endsWith('.md');
  let fenced = false;
  fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
    if (markdown && /^\s*```/.test(line)) fenced = !fenced;
    if (markdown && (fenced || /^ {4}/.test(line))) return;
    const text = line.replace(/`[^`]*`/g, '');
    if (markdown) {
      for (const m of text.matchAll(/\]\(([^)\s]+)\)/g)) links.push({ target: m[1], line: i + 1 });
    } else {
      for (const m of text.matchAll(/(?:^|[\s("'])(docs\/[\w.-]+\.md(?:#[\w-]+)?)/g))
        links.push({ target: path.relative(path.dirname(file), path.join(root, m[1])), line: i + 1 });
    }
  });
  return links;
}

let dead = 0;
let checked = 0;
for (const file of files) {
  for (const { target, line } of linksOf(file)) {
    if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;
    checked++;
    const [where, anchor] = target.split('#');
    const resolved = where ? path.resolve(path.dirname(file), where) : file;
    let problem = null;
    if (!fs.existsSync(resolved)) problem = 'no such file';
    else if (anchor !== undefined) {
      if (!resolved.endsWith('.md')) problem = 'an anchor into a file that is not Markdown';
      else if (!anchorsOf(resolved).has(anchor)) problem = `no heading #${anchor} there`;
    }
    if (problem) {
      dead++;
      console.log(`${path.relative(root, file)}:${line}: ${target}: ${problem}`);
    }
  }
}
console.log(`${checked} links checked, ${dead} dead`);
process.exit(dead ? 1 : 0);
