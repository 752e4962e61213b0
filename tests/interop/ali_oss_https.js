// The vendor's Node.js client over https against orv-oss-server's TLS front,
// as a black box. It trusts the test CA the way any Node.js peer would be
// told to: NODE_EXTRA_CA_CERTS, read when node starts. Exit code 0 only if
// every check held.
//
// Environment: ORV_NODE_DIR, ORV_ENDPOINT (https://127.0.0.1:PORT), ORV_BUCKET,
// ORV_STS_ID/SECRET/TOKEN, ORV_WORK_DIR; ORV_EXPECT_REFUSAL=1: the CA is not
// trusted, and every call must fail on the certificate.
'use strict';
const path = require('path');
const fs = require('fs');
const crypto = require('crypto');

const nodeDir = process.env.ORV_NODE_DIR || '/var/tmp/orvmediaupload-node';
const OSS = require(path.join(nodeDir, 'node_modules', 'ali-oss'));
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`missing environment variable ${name}`);
  return v;
};

const sts = new OSS({region: 'oss-cn-hangzhou', endpoint: env('ORV_ENDPOINT'), bucket: env('ORV_BUCKET'),
                     accessKeyId: env('ORV_STS_ID'), accessKeySecret: env('ORV_STS_SECRET'),
                     stsToken: env('ORV_STS_TOKEN'), secure: true, timeout: 30000, retryMax: 0});
const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');
const failures = [];
function check(cond, what) {
  if (!cond) failures.push(what);
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}`);
}

async function roundTrip() {
  const small = crypto.randomBytes(200 * 1024 + 3);
  check((await sts.put('tls/small.bin', small)).res.status === 200, 'put over https: 200');
  check(md5((await sts.get('tls/small.bin')).content) === md5(small), 'get over https: bytes identical');
  const bigPath = path.join(env('ORV_WORK_DIR'), 'big.bin');
  const big = crypto.randomBytes(1024 * 1024 + 11);
  fs.writeFileSync(bigPath, big);
  const mp = await sts.multipartUpload('tls/big.bin', bigPath, {partSize: 100 * 1024, parallel: 4});
  check(mp.res.status === 200, 'multipartUpload over https: 200');
  check(md5((await sts.get('tls/big.bin')).content) === md5(big), 'multipartUpload over https: bytes identical');
  const ranged = await sts.get('tls/big.bin', null, {headers: {Range: 'bytes=1000-2023'}});
  check(ranged.res.status === 206 && md5(ranged.content) === md5(big.subarray(1000, 2024)),
        'range get over https: 206 and bytes identical');
}

async function refused() {
  try {
    await sts.put('tls/refused.bin', Buffer.from('must not arrive'));
    check(false, 'put with an untrusted CA: refused');
  } catch (e) {
    const text = `${e.code || ''} ${e.message}`;
    check(/certificate|UNABLE_TO_VERIFY|SELF_SIGNED/i.test(text), `put with an untrusted CA: refused (${text})`);
  }
}

(process.env.ORV_EXPECT_REFUSAL === '1' ? refused() : roundTrip()).then(() => {
  console.log(failures.length === 0 ? 'all checks passed' : `${failures.length} check(s) failed`);
  process.exit(failures.length === 0 ? 0 : 1);
}, (e) => {
  console.log(`FAIL unexpected error: ${e.status || ''} ${e.code || ''} ${e.message}`);
  process.exit(1);
});
