'use strict';

// Prints, one per line and relative to the client's folder, the files of
// node_modules the installed client needs: every module file the command line
// loads (the native runtime's and the image library's bindings for this
// platform among them, and libheif's build, which the first HEIC loads), the
// shared libraries those bindings link, the weights of the three networks, and
// the package.json files of those packages (module resolution reads them). Nothing
// else of node_modules is shipped: no other platform's build.

const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const modules = path.join(root, 'node_modules');

async function main() {
  const { FaceModel } = require('../src/faces');
  require('../src/cli');
  require('libheif-js/wasm-bundle');
  await FaceModel.load();
  const files = new Set(Object.keys(require.cache).filter((file) => file.startsWith(modules + path.sep)));
  // The runtime's binding finds its library beside itself (its run path is
  // $ORIGIN); sharp's finds libvips in its sibling package's lib folder.
  for (const file of [...files]) {
    if (file.endsWith('onnxruntime_binding.node')) files.add(path.join(path.dirname(file), 'libonnxruntime.so.1'));
    const vips = /[/\\]sharp-([a-z0-9-]+)\.node$/.exec(file);
    if (vips) {
      const lib = path.join(path.dirname(file), '..', '..', `sharp-libvips-${vips[1]}`, 'lib');
      for (const name of fs.readdirSync(lib)) if (/\.so\./.test(name)) files.add(path.join(lib, name));
    }
  }
  const weights = path.join(modules, '@vladmandic', 'face-api', 'model');
  for (const name of fs.readdirSync(weights)) {
    if (/^(ssd_mobilenetv1|face_landmark_68|face_recognition)_model/.test(name)) files.add(path.join(weights, name));
  }
  for (const file of [...files]) {
    // Every package.json from the file's folder up to its package's (scoped or
    // not): a nested one says whether the files under it are CommonJS.
    const parts = path.relative(modules, file).split(path.sep);
    const name = parts[0].startsWith('@') ? parts.slice(0, 2) : parts.slice(0, 1);
    const top = path.join(modules, ...name);
    for (let folder = path.dirname(file); folder.startsWith(top); folder = path.dirname(folder)) {
      const candidate = path.join(folder, 'package.json');
      if (fs.existsSync(candidate)) files.add(candidate);
    }
    for (const license of ['LICENSE', 'LICENSE.md']) {
      if (fs.existsSync(path.join(top, license))) files.add(path.join(top, license));
    }
  }
  process.stdout.write([...files].map((file) => path.relative(root, file)).sort().join('\n') + '\n');
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exitCode = 1;
});
