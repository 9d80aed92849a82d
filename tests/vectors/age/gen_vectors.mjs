// Writes hybrid.txt with independent implementations: the X-Wing KEM
// (ML-KEM-768 + X25519) of @noble/post-quantum from fixed seeds and
// randomness, and age files to hybrid recipients made by the npm package
// age-encryption. Run with `npm ci && node gen_vectors.mjs`; the output is
// checked in and read by the age and crypto tests.
import { writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { MLKEM768X25519 } from '@noble/post-quantum/hybrid.js';
import { Encrypter, armor, identityToRecipient } from 'age-encryption';
import { bech32 } from '@scure/base';

const hex = (b) => Buffer.from(b).toString('hex');
// Deterministic bytes from a label.
const bytes = (label, n) => {
  const out = Buffer.alloc(n);
  for (let i = 0, c = 0; i < n; c++) {
    const h = createHash('sha256').update(`${label} ${c}`).digest();
    h.copy(out, i, 0, Math.min(32, n - i));
    i += 32;
  }
  return new Uint8Array(out);
};

const lines = ['# X-Wing (@noble/post-quantum) and age files to hybrid recipients (age-encryption).', ''];
for (let i = 0; i < 3; i++) {
  const seed = bytes(`xwing seed ${i}`, 32);
  const rand = bytes(`xwing rand ${i}`, 64);
  // The library wipes the buffers it is given: it gets copies.
  const { publicKey } = MLKEM768X25519.keygen(seed.slice());
  const { cipherText, sharedSecret } = MLKEM768X25519.encapsulate(publicKey, rand.slice());
  if (hex(MLKEM768X25519.decapsulate(cipherText, seed)) !== hex(sharedSecret)) throw new Error('round trip');
  lines.push(`seed=${hex(seed)}`, `pk=${hex(publicKey)}`, `rand=${hex(rand)}`, `ct=${hex(cipherText)}`, `ss=${hex(sharedSecret)}`, '');
}
// The last one spans two payload chunks; the reader builds it itself.
const plaintexts = ['', 'mixed-port: 7890\n', 'x'.repeat(65537)];
for (let i = 0; i < plaintexts.length; i++) {
  const seed = bytes(`age identity ${i}`, 32);
  const identity = bech32.encodeFromBytes('AGE-SECRET-KEY-PQ-', seed).toUpperCase();
  const recipient = await identityToRecipient(identity);
  const e = new Encrypter();
  e.addRecipient(recipient);
  const file = await e.encrypt(plaintexts[i]);
  const armored = armor.encode(file);
  lines.push(`identity=${hex(Buffer.from(identity))}`, `recipient=${hex(Buffer.from(recipient))}`, `file=${hex(file)}`);
  if (plaintexts[i].length < 100) lines.push(`plaintext=${hex(Buffer.from(plaintexts[i]))}`, `armored=${hex(Buffer.from(armored))}`);
  lines.push('');
}
writeFileSync('hybrid.txt', lines.join('\n'));
