// Writes mlkem768.txt and hpke.txt from fixed seeds with independent
// JavaScript implementations. Run: npm ci && node gen_vectors.mjs
import { writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { CipherSuite, HkdfSha256, Aes128Gcm, Aes256Gcm } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';
import { DhkemX25519HkdfSha256 } from '@hpke/dhkem-x25519';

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

// ML-KEM-768: key generation from d||z, encapsulation from m, decapsulation
// of the honest ciphertext and of one with a flipped byte (implicit rejection).
{
  const lines = ['# ML-KEM-768 from fixed seeds (@noble/post-quantum). One record per blank-line block.'];
  for (let i = 0; i < 4; i++) {
    const seed = bytes(`mlkem768 seed ${i}`, 64);
    const m = bytes(`mlkem768 m ${i}`, 32);
    const { publicKey, secretKey } = ml_kem768.keygen(seed);
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
    const bad = Uint8Array.from(cipherText);
    bad[i * 97 % bad.length] ^= 1 << (i % 8);
    const rejected = ml_kem768.decapsulate(bad, secretKey);
    if (hex(ml_kem768.decapsulate(cipherText, secretKey)) !== hex(sharedSecret)) throw new Error('round trip');
    lines.push('', `seed=${hex(seed)}`, `m=${hex(m)}`, `ek=${hex(publicKey)}`, `dk=${hex(secretKey)}`,
      `ct=${hex(cipherText)}`, `ss=${hex(sharedSecret)}`, `badct=${hex(bad)}`, `badss=${hex(rejected)}`);
  }
  writeFileSync('mlkem768.txt', lines.join('\n') + '\n');
}

// HPKE base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, each AEAD: keys
// derived from fixed input key material, three messages sealed in order.
{
  const aeads = [[1, new Aes128Gcm()], [2, new Aes256Gcm()], [3, new Chacha20Poly1305()]];
  const lines = ['# HPKE base mode, KEM 0x0020, KDF 0x0001 (@hpke/core). One record per blank-line block.'];
  for (const [id, aead] of aeads) {
    const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead });
    const ikmR = bytes(`hpke ikmR ${id}`, 32);
    const ikmE = bytes(`hpke ikmE ${id}`, 32);
    const rkp = await suite.kem.deriveKeyPair(ikmR.buffer);
    const skR = await suite.kem.serializePrivateKey(rkp.privateKey);
    const pkR = await suite.kem.serializePublicKey(rkp.publicKey);
    const info = bytes(`hpke info ${id}`, 20);
    const sender = await suite.createSenderContext({ recipientPublicKey: rkp.publicKey, info: info.buffer, ekm: ikmE.buffer });
    lines.push('', `aead=${id}`, `ikmR=${hex(ikmR)}`, `ikmE=${hex(ikmE)}`, `skR=${hex(skR)}`, `pkR=${hex(pkR)}`,
      `info=${hex(info)}`, `enc=${hex(sender.enc)}`);
    for (let seq = 0; seq < 3; seq++) {
      const aad = bytes(`hpke aad ${id} ${seq}`, seq * 7);
      const pt = bytes(`hpke pt ${id} ${seq}`, [0, 29, 300][seq]);
      const ct = await sender.seal(pt.buffer, aad.buffer);
      lines.push(`aad=${hex(aad)}`, `pt=${hex(pt)}`, `ct=${hex(ct)}`);
    }
  }
  writeFileSync('hpke.txt', lines.join('\n') + '\n');
}
