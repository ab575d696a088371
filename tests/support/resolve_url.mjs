// Resolves URLs the way a browser does, with the WHATWG URL parser of Node's `URL`.
// Each input line is "<base> <reference>", both hex-encoded bytes (taken as Latin-1); each
// output line is the resolved URL's host, pathname, search and hash, tab-separated, or
// "error<TAB><message>" for a reference that does not resolve.
import { createInterface } from 'node:readline';

const fromHex = (hex) => Buffer.from(hex, 'hex').toString('latin1');

for await (const line of createInterface({ input: process.stdin })) {
  const [base, reference] = line.split(' ').map(fromHex);
  try {
    const url = new URL(reference, base);
    console.log([url.host, url.pathname, url.search, url.hash].join('\t'));
  } catch (e) {
    console.log(['error', e.message].join('\t'));
  }
}
