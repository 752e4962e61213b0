// The vendor's Node.js client as a black-box peer of our client layer:
//   node ali_peer.js get KEY OUT_FILE
//   node ali_peer.js multipart-put KEY IN_FILE PART_SIZE PARALLEL
//   node ali_peer.js head KEY          (prints "content-type=<type>")
// Environment: ORV_NODE_DIR, ORV_ENDPOINT, ORV_BUCKET, ORV_ID, ORV_SECRET, ORV_TOKEN.
'use strict';
const path = require('path');
const OSS = require(path.join(process.env.ORV_NODE_DIR || '/var/tmp/orvmediaupload-node', 'node_modules', 'ali-oss'));

const client = new OSS({
  region: 'oss-cn-hangzhou', endpoint: process.env.ORV_ENDPOINT, bucket: process.env.ORV_BUCKET,
  accessKeyId: process.env.ORV_ID, accessKeySecret: process.env.ORV_SECRET, stsToken: process.env.ORV_TOKEN,
  secure: false, timeout: 60000,
});

async function main() {
  const [op, key, file, partSize, parallel] = process.argv.slice(2);
  if (op === 'get') {
    await client.get(key, file);
  } else if (op === 'multipart-put') {
    await client.multipartUpload(key, file, {partSize: Number(partSize), parallel: Number(parallel)});
  } else if (op === 'head') {
    const r = await client.head(key);
    console.log('content-type=' + r.res.headers['content-type']);
  } else {
    throw new Error('unknown operation ' + op);
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`ali-oss ${process.argv[2]} failed: ${e.code || ''} ${e.message}`);
  process.exit(1);
});
