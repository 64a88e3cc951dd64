'use strict';

// The 68-point landmark net and the ResNet-34 that describes a face, written as
// ONNX graphs from the package's weights for the native runtime: the same
// layers as the package's forward passes, each convolution's bias and scale
// folded into it. Both take a batch of faces padded to a square and scaled
// ([batch, side, side, 3] RGB as floats, see crops.js) and normalise them
// themselves.

const { Graph } = require('./onnx');
const { tensorOf } = require('./weights');

// The mean colour the package subtracts before dividing by 255.
const MEAN_RGB = [122.782, 117.001, 104.298];
/** The side of the faces each net takes. */
const LANDMARK_SIDE = 112;
const DESCRIPTOR_SIDE = 150;

// NHWC pixels 0..255 to the nets' NCHW input, (pixel - mean) / 255.
function normalised(g, side) {
  const pixels = g.input('pixels', ['batch', side, side, 3]);
  const centred = g.node('Sub', [pixels, g.constant([1, 1, 1, 3], Float32Array.from(MEAN_RGB))]);
  const scaled = g.node('Div', [centred, g.scalar(255)]);
  return g.node('Transpose', [scaled], { perm: [0, 3, 1, 2] });
}

// A fully connected layer on [batch, in]: weights [in, out], bias or none (names).
function fullyConnected(g, x, weights, bias, outputName) {
  const product = g.node('MatMul', [x, weights], {}, bias ? undefined : outputName);
  return bias ? g.node('Add', [product, bias], {}, outputName) : product;
}

/**
 * landmarkGraph(weights)
 *   requires: weights is readWeights() of the landmark net's files
 *   ensures:  the ONNX model: input "pixels" [batch, LANDMARK_SIDE, LANDMARK_SIDE, 3],
 *             output "landmarks" [batch, 136] (x, y of each point, relative to the input)
 */
function landmarkGraph(weights) {
  const g = new Graph();
  const get = (name) => g.weight(tensorOf(weights, name));
  const relu = (x) => g.node('Relu', [x]);
  const add = (a, b) => g.node('Add', [a, b]);
  const separable = (x, prefix, stride) => g.conv(g.conv(x, get(`${prefix}/depthwise_filter`), null, { stride, depthwise: true }),
    get(`${prefix}/pointwise_filter`), get(`${prefix}/bias`).name);
  const denseBlock = (x, prefix, first) => {
    const out1 = relu(first
      ? g.conv(x, get(`${prefix}/conv0/filters`), get(`${prefix}/conv0/bias`).name, { stride: 2 })
      : separable(x, `${prefix}/conv0`, 2));
    const out2 = separable(out1, `${prefix}/conv1`, 1);
    const out3 = separable(relu(add(out1, out2)), `${prefix}/conv2`, 1);
    const out4 = separable(relu(add(out1, add(out2, out3))), `${prefix}/conv3`, 1);
    return relu(add(out1, add(out2, add(out3, out4))));
  };
  let out = normalised(g, LANDMARK_SIDE);
  ['dense0', 'dense1', 'dense2', 'dense3'].forEach((prefix, i) => {
    out = denseBlock(out, prefix, i === 0);
  });
  out = g.node('AveragePool', [out], { kernel_shape: [7, 7], strides: [2, 2] });
  fullyConnected(g, g.node('Flatten', [out]), get('fc/weights').name, get('fc/bias').name, 'landmarks');
  g.output('landmarks', ['batch', 136]);
  return g.model();
}

// The convolution under prefix with its bias and the scale layer after it
// folded in: (conv(x) + bias) * weights + biases, as filter x weights (per output
// channel, the filter's last dimension) and bias x weights + biases.
function scaledConv(g, all, prefix) {
  const get = (name) => g.weight(tensorOf(all, `${prefix}/${name}`));
  const filter = get('conv/filters');
  const weights = get('scale/weights').name;
  return {
    filter: { name: g.node('Mul', [filter.name, weights]), shape: filter.shape },
    bias: g.node('Add', [g.node('Mul', [get('conv/bias').name, weights]), get('scale/biases').name]),
    side: filter.shape[0],
    channels: filter.shape[3],
  };
}

/**
 * descriptorGraph(weights)
 *   requires: weights is readWeights() of the recognition net's files
 *   ensures:  the ONNX model: input "pixels" [batch, DESCRIPTOR_SIDE, DESCRIPTOR_SIDE, 3],
 *             output "descriptors" [batch, 128]
 */
function descriptorGraph(weights) {
  const g = new Graph();
  const scaled = (prefix) => scaledConv(g, weights, prefix);
  const relu = (x) => g.node('Relu', [x]);
  const zeroPad = (x, [channels, bottom, right]) =>
    g.node('Pad', [x, g.constant([8], BigInt64Array.from([0, 0, 0, 0, 0, channels, bottom, right], BigInt))]);
  // The feature map's side, followed through the layers (the graph's shapes are static but for the batch).
  let side = DESCRIPTOR_SIDE;
  let channels = 3;
  const convDown = (x, p) => {
    side = Math.floor((side - p.side) / 2) + 1;
    channels = p.channels;
    return relu(g.conv(x, p.filter, p.bias, { stride: 2, pad: 'valid' }));
  };
  const conv = (x, { filter, bias }) => g.conv(x, filter, bias);
  const residual = (x, prefix) => relu(g.node('Add', [conv(relu(conv(x, scaled(`${prefix}/conv1`))), scaled(`${prefix}/conv2`)), x]));
  const residualDown = (x, prefix) => {
    const [inSide, inChannels] = [side, channels];
    let out = conv(convDown(x, scaled(`${prefix}/conv1`)), scaled(`${prefix}/conv2`));
    let pooled = g.node('AveragePool', [x], { kernel_shape: [2, 2], strides: [2, 2] });
    const pooledSide = Math.floor(inSide / 2);
    // The package pads the convolution's output with a zero row and column to the
    // pooled side, and the pooled input with zero channels to the output's.
    if (pooledSide !== side) out = zeroPad(out, [0, pooledSide - side, pooledSide - side]);
    side = pooledSide;
    if (inChannels !== channels) pooled = zeroPad(pooled, [channels - inChannels, 0, 0]);
    return relu(g.node('Add', [pooled, out]));
  };
  let out = convDown(normalised(g, DESCRIPTOR_SIDE), scaled('conv32_down'));
  out = g.node('MaxPool', [out], { kernel_shape: [3, 3], strides: [2, 2] });
  side = Math.floor((side - 3) / 2) + 1;
  for (const prefix of ['conv32_1', 'conv32_2', 'conv32_3']) out = residual(out, prefix);
  for (const [down, ...rest] of [['conv64_down', 'conv64_1', 'conv64_2', 'conv64_3'], ['conv128_down', 'conv128_1', 'conv128_2'],
    ['conv256_down', 'conv256_1', 'conv256_2'], ['conv256_down_out']]) {
    out = residualDown(out, down);
    for (const prefix of rest) out = residual(out, prefix);
  }
  const mean = g.node('Flatten', [g.node('GlobalAveragePool', [out])]);
  fullyConnected(g, mean, g.weight(tensorOf(weights, 'fc')).name, null, 'descriptors');
  g.output('descriptors', ['batch', 128]);
  return g.model();
}

module.exports = { DESCRIPTOR_SIDE, LANDMARK_SIDE, descriptorGraph, landmarkGraph };
