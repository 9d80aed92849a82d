// Writes mlkem.json: the ML-KEM-768 values of the VLESS encryption vectors,
// from the same labelled seeds and messages as vless_vectors.py, with an
// independent implementation. Run: npm ci && node gen_mlkem.mjs
import { writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
// Deterministic bytes: SHA-256 chained from a label.
function bytes(label, n) {
  const out = Buffer.alloc(n);
  let block = createHash('sha256').update(label).digest();
  for (let off = 0; off < n; off += 32) {
    block.copy(out, off, 0, Math.min(32, n - off));
    block = createHash('sha256').update(block).digest();
  }
  return new Uint8Array(out);
}

const out = {};
const server = ml_kem768.keygen(bytes('vless server mlkem seed', 64));
out['vless server mlkem seed'] = { ek: hex(server.publicKey), dk: hex(server.secretKey) };
const encaps = (ek, label) => {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek, bytes(label, 32));
  out[label] = { ct: hex(cipherText), ss: hex(sharedSecret) };
};
// Scenarios: [name, full handshake, chain steps that are ML-KEM-768].
const scenarios = [
  ['native-x', true, []], ['native-x-resume', false, []],
  ['xorpub-xm', true, [1]],
  ['random-m', true, [0]], ['random-m-resume', false, [0]],
];
for (const [sc, full, steps] of scenarios) {
  for (const i of steps) encaps(server.publicKey, `${sc} chain m ${i}`);
  if (full) {
    const c = ml_kem768.keygen(bytes(`${sc} client mlkem seed`, 64));
    out[`${sc} client mlkem seed`] = { ek: hex(c.publicKey), dk: hex(c.secretKey) };
    encaps(c.publicKey, `${sc} server m`);
  }
}
writeFileSync('mlkem.json', JSON.stringify(out, null, 1) + '\n');
