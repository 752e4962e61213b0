// Times one multipartUpload of the vendor's Node.js client (black box):
//   node ali_multipart_upload.js KEY FILE PART_SIZE PARALLEL
// Environment: ORV_NODE_DIR, ORV_ENDPOINT, ORV_BUCKET, ORV_ID, ORV_SECRET.
// Prints "ali-oss seconds=<s>".
'use strict';
const path = require('path');
const OSS = require(path.join(process.env.ORV_NODE_DIR || '/var/tmp/orvmediaupload-node', 'node_modules', 'ali-oss'));
const [key, file, partSize, parallel] = process.argv.slice(2);
const client = new OSS({
  region: 'oss-cn-hangzhou', endpoint: process.env.ORV_ENDPOINT, bucket: process.env.ORV_BUCKET,
  accessKeyId: process.env.ORV_ID, accessKeySecret: process.env.ORV_SECRET, secure: false, timeout: 600000,
});
const start = process.hrtime.bigint();
client.multipartUpload(key, file, {partSize: Number(partSize), parallel: Number(parallel)}).then(() => {
  console.log(`ali-oss seconds=${(Number(process.hrtime.bigint() - start) / 1e9).toFixed(3)}`);
}, (e) => {
  console.error(`ali-oss failed: ${e.code || ''} ${e.message}`);
  process.exit(1);
});
