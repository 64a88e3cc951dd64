'use strict';

// Reads a net's weights as the package ships them: a manifest (JSON) naming
// each tensor's shape and type, and the binary files that hold them one after
// another, most as bytes that a scale and an offset turn back into floats.

const fs = require('fs');
const path = require('path');

const BYTES = { float32: 4, int32: 4, uint8: 1, uint16: 2 };

/**
 * readWeights(dir, model)
 *   requires: dir holds model + '-weights_manifest.json' and the files it names
 *   ensures:  returns a Map from each tensor's name to {shape, data: Float32Array}, or
 *             for a quantised one {shape, quantized: {values: Uint8Array or
 *             Uint16Array, scale, min}}, whose floats are value * scale + min
 *   throws:   Error: a file is missing, or shorter than its manifest says
 */
function readWeights(dir, model) {
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, `${model}-weights_manifest.json`), 'utf8'));
  const tensors = new Map();
  for (const group of manifest) {
    const bytes = Buffer.concat(group.paths.map((file) => fs.readFileSync(path.join(dir, file))));
    let at = 0;
    for (const { name, shape, dtype, quantization } of group.weights) {
      const count = shape.reduce((a, b) => a * b, 1);
      const stored = quantization ? quantization.dtype : dtype;
      const size = count * BYTES[stored];
      if (BYTES[stored] === undefined || at + size > bytes.length) {
        throw new Error(`${model}: cannot read the weights of ${name} (${stored}, ${at + size} of ${bytes.length} bytes)`);
      }
      const raw = bytes.buffer.slice(bytes.byteOffset + at, bytes.byteOffset + at + size);
      if (quantization) {
        const values = stored === 'uint8' ? new Uint8Array(raw) : new Uint16Array(raw);
        tensors.set(name, { shape, quantized: { values, scale: quantization.scale, min: quantization.min } });
      } else {
        tensors.set(name, { shape, data: dtype === 'int32' ? Float32Array.from(new Int32Array(raw)) : new Float32Array(raw) });
      }
      at += size;
    }
  }
  return tensors;
}

/**
 * tensorOf(weights, name)
 *   ensures: the tensor of that name in readWeights()'s map
 *   throws:  Error: there is none (weights of another net or version)
 */
function tensorOf(weights, name) {
  const tensor = weights.get(name);
  if (!tensor) throw new Error(`the nets' weights have no ${name}`);
  return tensor;
}

module.exports = { readWeights, tensorOf };
