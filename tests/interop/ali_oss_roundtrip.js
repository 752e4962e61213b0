// Drives a running orv-oss-server with the vendor's Node.js client as a
// black box. Exit code 0 only if every check held; each failure is printed.
//
// Environment: ORV_NODE_DIR (where node_modules/ali-oss lives), ORV_ENDPOINT
// (http://127.0.0.1:PORT), ORV_BUCKET, ORV_STS_ID/SECRET/TOKEN, ORV_PLAIN_ID/SECRET,
// ORV_EXPIRED_ID/SECRET/TOKEN, ORV_WORK_DIR (scratch folder).
'use strict';
const path = require('path');
const fs = require('fs');
const crypto = require('crypto');
const http = require('http');

const nodeDir = process.env.ORV_NODE_DIR || '/var/tmp/orvmediaupload-node';
const OSS = require(path.join(nodeDir, 'node_modules', 'ali-oss'));
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`missing environment variable ${name}`);
  return v;
};

const endpoint = env('ORV_ENDPOINT');
const bucket = env('ORV_BUCKET');
const workDir = env('ORV_WORK_DIR');

function client(id, secret, token) {
  const cfg = {region: 'oss-cn-hangzhou', endpoint, accessKeyId: id, accessKeySecret: secret, bucket,
               secure: false, timeout: 30000, retryMax: 0};
  if (token) cfg.stsToken = token;
  return new OSS(cfg);
}

const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');
const failures = [];
function check(cond, what) {
  if (!cond) failures.push(what);
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}`);
}

// Deterministic bytes so a failure reproduces.
function bytes(size, seed) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

async function expectError(what, fn, status, code, message) {
  try {
    await fn();
    check(false, `${what}: expected ${code}, got success`);
  } catch (e) {
    check(e.status === status && e.code === code, `${what}: ${status} ${code} (got ${e.status} ${e.code})`);
    if (message !== undefined) check(e.message === message, `${what}: message "${message}" (got "${e.message}")`);
  }
}

async function main() {
  const sts = client(env('ORV_STS_ID'), env('ORV_STS_SECRET'), env('ORV_STS_TOKEN'));
  const plain = client(env('ORV_PLAIN_ID'), env('ORV_PLAIN_SECRET'));

  // Simple objects, with a key that needs escaping.
  const key = 'dir/a b+c.bin';
  const small = bytes(300 * 1024 + 17, 1);
  const put = await sts.put(key, small);
  check(put.res.status === 200, 'put: 200');
  const got = await sts.get(key);
  check(md5(got.content) === md5(small), 'get: bytes identical');
  const head = await sts.head(key);
  check(String(head.res.headers['content-length']) === String(small.length), 'head: content-length');
  check(head.res.headers['x-oss-object-type'] === 'Normal', 'head: object type Normal');
  check(/^"[0-9A-F]{32}"$/.test(head.res.headers['etag']), 'head: quoted upper-case MD5 ETag');
  const ranged = await sts.get(key, null, {headers: {Range: 'bytes=100-1123'}});
  check(ranged.res.status === 206, 'range get: 206');
  check(md5(ranged.content) === md5(small.subarray(100, 1124)), 'range get: bytes identical');
  const plainGet = await plain.get(key);
  check(md5(plainGet.content) === md5(small), 'permanent key: get works');
  // A signed URL (query-string signature with the token in the query), fetched
  // by plain HTTP; the host the client puts in it is sent as the Host header.
  // The client will not sign for an IP endpoint, and signing needs no network,
  // so a second client signs for the region domain.
  const signer = new OSS({region: 'oss-cn-hangzhou', endpoint: 'http://oss-cn-hangzhou.aliyuncs.com',
                          accessKeyId: env('ORV_STS_ID'), accessKeySecret: env('ORV_STS_SECRET'),
                          stsToken: env('ORV_STS_TOKEN'), bucket, secure: false});
  const signed = new URL(signer.signatureUrl(key, {expires: 120}));
  const viaUrl = await new Promise((resolve, reject) => {
    const ep = new URL(endpoint);
    const req = http.get({host: ep.hostname, port: ep.port, path: signed.pathname + signed.search,
                          headers: {Host: signed.host}}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, body: Buffer.concat(chunks)}));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('signed URL request timed out')));
  });
  check(viaUrl.status === 200 && md5(viaUrl.body) === md5(small), `signed URL: 200 and bytes identical (got ${viaUrl.status})`);
  await sts.delete(key);
  await expectError('get after delete', () => sts.get(key), 404, 'NoSuchKey');

  // Multipart: 1 MiB in 100 KiB parts, several at a time.
  const bigPath = path.join(workDir, 'big.bin');
  const big = bytes(1024 * 1024, 2);
  fs.writeFileSync(bigPath, big);
  const mp = await sts.multipartUpload('multi/big.bin', bigPath, {partSize: 100 * 1024, parallel: 4});
  check(mp.res.status === 200, 'multipartUpload: 200');
  const bigBack = await sts.get('multi/big.bin');
  check(md5(bigBack.content) === md5(big), 'multipartUpload: bytes identical');
  const bigHead = await sts.head('multi/big.bin');
  check(bigHead.res.headers['x-oss-object-type'] === 'Multipart', 'multipart head: object type Multipart');

  // Manual parts, listParts with paging, abort.
  const init = await sts.initMultipartUpload('multi/manual.bin');
  const uploadId = init.uploadId;
  check(/^[0-9A-F]{32}$/.test(uploadId), 'initMultipartUpload: upload id');
  for (let n = 1; n <= 3; n++) {
    await sts.uploadPart('multi/manual.bin', uploadId, n, bigPath, (n - 1) * 102400, n * 102400);
  }
  const parts = await sts.listParts('multi/manual.bin', uploadId, {'max-parts': 2});
  check(parts.parts.length === 2, 'listParts: two parts on the first page');
  check(parts.isTruncated === true || parts.isTruncated === 'true', 'listParts: truncated');
  check(String(parts.nextPartNumberMarker) === '2', 'listParts: next marker 2');
  const rest = await sts.listParts('multi/manual.bin', uploadId, {'max-parts': 2, 'part-number-marker': 2});
  // The client turns a single <Part> into an object rather than a one-element array.
  const restParts = [].concat(rest.parts);
  check(restParts.length === 1 && String(restParts[0].PartNumber) === '3', 'listParts: second page has part 3');
  await sts.abortMultipartUpload('multi/manual.bin', uploadId);
  await expectError('listParts after abort', () => sts.listParts('multi/manual.bin', uploadId), 404, 'NoSuchUpload');

  // Credentials the server must refuse.
  await expectError('unknown key id', () => client('NoSuchKeyId', 'x').get('multi/big.bin'), 403,
                    'InvalidAccessKeyId', 'The OSS Access Key Id you provided does not exist in our records.');
  await expectError('wrong secret', () => client(env('ORV_PLAIN_ID'), 'wrong-secret').get('multi/big.bin'), 403,
                    'SignatureDoesNotMatch');
  await expectError('invalid token', () => client(env('ORV_STS_ID'), env('ORV_STS_SECRET'), 'bad-token')
                                              .get('multi/big.bin'),
                    403, 'InvalidSecurityToken', 'The security token you provided is invalid.');
  await expectError('expired token',
                    () => client(env('ORV_EXPIRED_ID'), env('ORV_EXPIRED_SECRET'), env('ORV_EXPIRED_TOKEN'))
                              .get('multi/big.bin'),
                    403, 'SecurityTokenExpired', 'The security token you provided has expired.');
}

main().then(() => {
  console.log(failures.length === 0 ? 'all checks passed' : `${failures.length} check(s) failed`);
  process.exit(failures.length === 0 ? 0 : 1);
}, (e) => {
  console.log(`FAIL unexpected error: ${e.status || ''} ${e.code || ''} ${e.message}`);
  process.exit(1);
});
