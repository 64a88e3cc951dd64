'use strict';

// What the nets are built from and fed with: TensorFlow-layout filters run by
// the ONNX runtime as TensorFlow runs them (plain and depthwise, 'same'
// padding with the odd pixel after, 'valid'), the weights files read and
// decoded as the face package writes them, and faces padded and scaled as the
// package does.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const ort = require('onnxruntime-node');
const { Graph } = require('../src/onnx');
const { squarePixels } = require('../src/crops');
const { readWeights } = require('../src/weights');

// TensorFlow's convolution, written out: input [height][width][channels] (flat),
// filter [kh, kw, channels, outs] (or [kh, kw, channels, 1] when depthwise);
// 'same' pads the odd pixel after.
function tensorFlowConv(input, [height, width, channels], filter, [kh, kw, , outs], { stride, pad, depthwise }) {
  const size = (n, k) => (pad === 'same' ? Math.ceil(n / stride) : Math.floor((n - k) / stride) + 1);
  const [outHeight, outWidth] = [size(height, kh), size(width, kw)];
  const before = (n, k, out) => (pad === 'same' ? Math.floor(Math.max((out - 1) * stride + k - n, 0) / 2) : 0);
  const [top, left] = [before(height, kh, outHeight), before(width, kw, outWidth)];
  const outChannels = depthwise ? channels : outs;
  const out = new Float32Array(outHeight * outWidth * outChannels);
  for (let r = 0; r < outHeight; r++) {
    for (let c = 0; c < outWidth; c++) {
      for (let o = 0; o < outChannels; o++) {
        let sum = 0;
        for (let ky = 0; ky < kh; ky++) {
          for (let kx = 0; kx < kw; kx++) {
            const [row, col] = [r * stride + ky - top, c * stride + kx - left];
            if (row < 0 || col < 0 || row >= height || col >= width) continue;
            for (let i = depthwise ? o : 0; i < (depthwise ? o + 1 : channels); i++) {
              const w = depthwise ? filter[(ky * kw + kx) * channels + i] : filter[((ky * kw + kx) * channels + i) * outs + o];
              sum += w * input[(row * width + col) * channels + i];
            }
          }
        }
        out[(r * outWidth + c) * outChannels + o] = sum;
      }
    }
  }
  return { out, shape: [outHeight, outWidth, outChannels] };
}

test('convolutions in the runtime match TensorFlow\'s, plain and depthwise, padded and not', async () => {
  const [height, width, channels] = [5, 6, 2];
  const input = Float32Array.from({ length: height * width * channels }, (_, i) => Math.sin(i + 1));
  const cases = [
    { kernel: [3, 3, channels, 4], stride: 2, pad: 'same', depthwise: false },
    { kernel: [3, 3, channels, 4], stride: 1, pad: 'same', depthwise: false },
    { kernel: [3, 2, channels, 3], stride: 2, pad: 'valid', depthwise: false },
    { kernel: [3, 3, channels, 1], stride: 2, pad: 'same', depthwise: true },
    { kernel: [1, 1, channels, 5], stride: 1, pad: 'same', depthwise: false },
  ];
  for (const { kernel, stride, pad, depthwise } of cases) {
    const filter = Float32Array.from({ length: kernel.reduce((a, b) => a * b) }, (_, i) => Math.cos(3 * i));
    const g = new Graph();
    const x = g.node('Transpose', [g.input('pixels', [1, height, width, channels])], { perm: [0, 3, 1, 2] });
    const conv = g.conv(x, g.weight({ shape: kernel, data: filter }), null, { stride, pad, depthwise });
    g.node('Transpose', [conv], { perm: [0, 2, 3, 1] }, 'out');
    const expected = tensorFlowConv(input, [height, width, channels], filter, kernel, { stride, pad, depthwise });
    g.output('out', [1, ...expected.shape]);
    const session = await ort.InferenceSession.create(g.model());
    const { out } = await session.run({ pixels: new ort.Tensor('float32', input, [1, height, width, channels]) });
    const label = JSON.stringify({ kernel, stride, pad, depthwise });
    assert.deepStrictEqual(out.dims, [1, ...expected.shape], label);
    out.data.forEach((v, i) => assert.ok(Math.abs(v - expected.out[i]) < 1e-5, `${label} at ${i}: ${v} != ${expected.out[i]}`));
  }
});

// The values of weight tensors, as the runtime computes them from the graph.
async function decoded(tensors) {
  const g = new Graph();
  g.input('unused', [1]);
  tensors.forEach((t, i) => {
    g.node('Identity', [g.weight(t).name], {}, `out${i}`);
    g.output(`out${i}`, t.shape);
  });
  const session = await ort.InferenceSession.create(g.model());
  const out = await session.run({ unused: new ort.Tensor('float32', new Float32Array(1), [1]) });
  return tensors.map((t, i) => Array.from(out[`out${i}`].data));
}

test('weights are read and decoded as the package writes them, and a short file is refused', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'weights-'));
  try {
    const manifest = [{
      paths: ['net.bin'],
      weights: [
        { name: 'a', shape: [2, 2], dtype: 'float32', quantization: { dtype: 'uint8', scale: 0.5, min: -1 } },
        { name: 'b', shape: [2], dtype: 'float32' },
        { name: 'c', shape: [1], dtype: 'float32', quantization: { dtype: 'uint16', scale: 0.25, min: 2 } },
      ],
    }];
    fs.writeFileSync(path.join(dir, 'net-weights_manifest.json'), JSON.stringify(manifest));
    fs.writeFileSync(path.join(dir, 'net.bin'), Buffer.concat([Buffer.from([0, 1, 2, 255]),
      Buffer.from(new Float32Array([1.5, -2]).buffer), Buffer.from(new Uint16Array([1000]).buffer)]));
    const weights = readWeights(dir, 'net');
    assert.deepStrictEqual([...weights.keys()], ['a', 'b', 'c']);
    assert.deepStrictEqual(await decoded(['a', 'b', 'c'].map((n) => weights.get(n))), [[-1, -0.5, 0, 126.5], [1.5, -2], [252]]);
    fs.writeFileSync(path.join(dir, 'net.bin'), Buffer.from([0, 1, 2, 255, 0, 0]));
    assert.throws(() => readWeights(dir, 'net'), /net: cannot read the weights of b/);
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('faces are padded to a square, centred or not, and scaled as the package does', () => {
  // A 4x3 photo of grey levels; each pixel's three channels are equal.
  const [width, height] = [4, 3];
  const data = Uint8Array.from({ length: width * height * 3 }, (_, i) => 10 * (Math.floor(i / 3) + 1));
  const image = { width, height, data };
  const grey = (pixels) => Array.from({ length: pixels.length / 3 }, (_, i) => pixels[i * 3]);
  // A row 4 wide: 3 rows of padding, the smaller part (1) before it when centred.
  const row = { x: 0, y: 1, width: 4, height: 1 };
  assert.deepStrictEqual(grey(squarePixels(image, row, 4, { centred: true })),
    [0, 0, 0, 0, 50, 60, 70, 80, 0, 0, 0, 0, 0, 0, 0, 0]);
  assert.deepStrictEqual(grey(squarePixels(image, row, 4)), [50, 60, 70, 80, ...new Array(12).fill(0)]);
  // 2x2 scaled to 4x4: source = destination / 2, the last row and column repeated.
  const block = { x: 1, y: 1, width: 2, height: 2 };
  assert.deepStrictEqual(grey(squarePixels(image, block, 4)), [
    60, 65, 70, 70,
    80, 85, 90, 90,
    100, 105, 110, 110,
    100, 105, 110, 110,
  ]);
  // Scaled down, padding included: the photo's 4x4 square (a black last row) to 2x2 takes every other pixel.
  assert.deepStrictEqual(grey(squarePixels(image, { x: 0, y: 0, width, height }, 2)), [10, 30, 90, 110]);
});
