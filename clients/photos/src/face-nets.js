'use strict';

// The 68-point landmark net and the ResNet-34 that describes a face, written as
// ONNX graphs from the package's weights for the native runtime: the same
// layers as the package's forward passes, each convolution's bias and scale
// folded into it. Both take a batch of faces as the package prepares them
// (padded to a square and scaled: [batch, side, side, 3] RGB as floats) and
// normalise them themselves.

const { Graph } = require('./onnx');

// The mean colour the package subtracts before dividing by 255.
const MEAN_RGB = [122.782, 117.001, 104.298];
/** The side of the faces each net takes. */
const LANDMARK_SIDE = 112;
const DESCRIPTOR_SIDE = 150;

const read = (t) => ({ shape: t.shape, data: t.dataSync() });

// NHWC pixels 0..255 to the nets' NCHW input, (pixel - mean) / 255.
function normalised(g, side) {
  const pixels = g.input('pixels', ['batch', side, side, 3]);
  const centred = g.node('Sub', [pixels, g.constant([1, 1, 1, 3], Float32Array.from(MEAN_RGB))]);
  const scaled = g.node('Div', [centred, g.constant([], new Float32Array([255]))]);
  return g.node('Transpose', [scaled], { perm: [0, 3, 1, 2] });
}

// A fully connected layer on [batch, in]: weights [in, out], bias or none.
function fullyConnected(g, x, weights, bias, outputName) {
  const w = read(weights);
  const product = g.node('MatMul', [x, g.constant(w.shape, w.data)], {}, bias ? undefined : outputName);
  if (!bias) return product;
  const b = read(bias);
  return g.node('Add', [product, g.constant(b.shape, b.data)], {}, outputName);
}

/**
 * landmarkGraph(extractor, classifier)
 *   requires: the landmark net's feature extractor's params ({dense0..dense3}) and
 *             its own ({fc})
 *   ensures:  the ONNX model: input "pixels" [batch, LANDMARK_SIDE, LANDMARK_SIDE, 3],
 *             output "landmarks" [batch, 136] (x, y of each point, relative to the input)
 */
function landmarkGraph(extractor, classifier) {
  const g = new Graph();
  const relu = (x) => g.node('Relu', [x]);
  const add = (a, b) => g.node('Add', [a, b]);
  const separable = (x, p, stride) => g.conv(g.conv(x, read(p.depthwise_filter), null, { stride, depthwise: true }),
    read(p.pointwise_filter), read(p.bias));
  const denseBlock = (x, p, first) => {
    const out1 = relu(first ? g.conv(x, read(p.conv0.filters), read(p.conv0.bias), { stride: 2 }) : separable(x, p.conv0, 2));
    const out2 = separable(out1, p.conv1, 1);
    const out3 = separable(relu(add(out1, out2)), p.conv2, 1);
    const out4 = separable(relu(add(out1, add(out2, out3))), p.conv3, 1);
    return relu(add(out1, add(out2, add(out3, out4))));
  };
  let out = normalised(g, LANDMARK_SIDE);
  ['dense0', 'dense1', 'dense2', 'dense3'].forEach((name, i) => {
    out = denseBlock(out, extractor[name], i === 0);
  });
  out = g.node('AveragePool', [out], { kernel_shape: [7, 7], strides: [2, 2] });
  fullyConnected(g, g.node('Flatten', [out]), classifier.fc.weights, classifier.fc.bias, 'landmarks');
  g.output('landmarks', ['batch', 136]);
  return g.model();
}

// A convolution with its bias and the scale layer after it folded in:
// (conv(x) + bias) * weights + biases.
function scaledConv({ conv, scale }) {
  const filter = read(conv.filters);
  const bias = conv.bias.dataSync();
  const weights = scale.weights.dataSync();
  const biases = scale.biases.dataSync();
  const outs = weights.length;
  // The output channel is the filter's last dimension.
  const data = new Float32Array(filter.data.length);
  for (let i = 0; i < data.length; i += outs) {
    for (let o = 0; o < outs; o++) data[i + o] = filter.data[i + o] * weights[o];
  }
  const folded = new Float32Array(outs);
  for (let o = 0; o < outs; o++) folded[o] = bias[o] * weights[o] + biases[o];
  return {
    filter: { shape: filter.shape, data },
    bias: { data: folded },
    side: filter.shape[0],
    channels: outs,
  };
}

/**
 * descriptorGraph(params)
 *   requires: the recognition net's params (conv32_down, the residual layers, fc)
 *   ensures:  the ONNX model: input "pixels" [batch, DESCRIPTOR_SIDE, DESCRIPTOR_SIDE, 3],
 *             output "descriptors" [batch, 128]
 */
function descriptorGraph(params) {
  const g = new Graph();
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
  const residual = (x, p) => {
    const out = g.conv(relu(g.conv(x, ...convArgs(p.conv1))), ...convArgs(p.conv2));
    return relu(g.node('Add', [out, x]));
  };
  const residualDown = (x, p) => {
    const [inSide, inChannels] = [side, channels];
    const conv2 = scaledConv(p.conv2);
    let out = g.conv(convDown(x, scaledConv(p.conv1)), conv2.filter, conv2.bias);
    let pooled = g.node('AveragePool', [x], { kernel_shape: [2, 2], strides: [2, 2] });
    const pooledSide = Math.floor(inSide / 2);
    // The package pads the convolution's output with a zero row and column to the
    // pooled side, and the pooled input with zero channels to the output's.
    if (pooledSide !== side) out = zeroPad(out, [0, pooledSide - side, pooledSide - side]);
    side = pooledSide;
    if (inChannels !== channels) pooled = zeroPad(pooled, [channels - inChannels, 0, 0]);
    return relu(g.node('Add', [pooled, out]));
  };
  let out = convDown(normalised(g, DESCRIPTOR_SIDE), scaledConv(params.conv32_down));
  out = g.node('MaxPool', [out], { kernel_shape: [3, 3], strides: [2, 2] });
  side = Math.floor((side - 3) / 2) + 1;
  for (const name of ['conv32_1', 'conv32_2', 'conv32_3']) out = residual(out, params[name]);
  for (const [down, ...rest] of [['conv64_down', 'conv64_1', 'conv64_2', 'conv64_3'], ['conv128_down', 'conv128_1', 'conv128_2'],
    ['conv256_down', 'conv256_1', 'conv256_2'], ['conv256_down_out']]) {
    out = residualDown(out, params[down]);
    for (const name of rest) out = residual(out, params[name]);
  }
  const mean = g.node('Flatten', [g.node('GlobalAveragePool', [out])]);
  fullyConnected(g, mean, params.fc, null, 'descriptors');
  g.output('descriptors', ['batch', 128]);
  return g.model();
}

function convArgs(p) {
  const { filter, bias } = scaledConv(p);
  return [filter, bias];
}

module.exports = { DESCRIPTOR_SIDE, LANDMARK_SIDE, descriptorGraph, landmarkGraph };
