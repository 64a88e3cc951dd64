'use strict';

// Writes a network as an ONNX model (protocol buffers, built in memory) for
// the native runtime to load: only the messages and fields a graph of float
// tensors needs. Field numbers are those of the format's onnx.proto.

const IR_VERSION = 8;
const OPSET = 13;
const FLOAT = 1;
const INT64 = 7;
const ATTRIBUTE_INT = 2;
const ATTRIBUTE_INTS = 7;
const ATTRIBUTE_STRING = 3;

/**
 * Protocol buffer fields, appended one after another. An inner message's parts
 * are taken over, not copied: the model is copied once, by encode().
 */
class Message {
  constructor() {
    this.parts = [];
    this.length = 0;
  }

  push(part) {
    this.parts.push(part);
    this.length += part.length;
  }

  varint(value) {
    let v = BigInt.asUintN(64, BigInt(value));
    const bytes = [];
    while (v >= 0x80n) {
      bytes.push(Number(v & 0x7fn) | 0x80);
      v >>= 7n;
    }
    bytes.push(Number(v));
    this.push(Buffer.from(bytes));
  }

  tag(field, wireType) {
    this.varint((field << 3) | wireType);
  }

  int(field, value) {
    this.tag(field, 0);
    this.varint(value);
    return this;
  }

  bytes(field, value) {
    const data = Buffer.isBuffer(value) ? value : Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    this.tag(field, 2);
    this.varint(data.length);
    this.push(data);
    return this;
  }

  string(field, text) {
    return this.bytes(field, Buffer.from(text, 'utf8'));
  }

  message(field, inner) {
    this.tag(field, 2);
    this.varint(inner.length);
    for (const part of inner.parts) this.push(part);
    return this;
  }

  packedInts(field, values) {
    const inner = new Message();
    for (const v of values) inner.varint(v);
    return this.message(field, inner);
  }

  encode() {
    return Buffer.concat(this.parts, this.length);
  }
}

function attribute(name, value) {
  const m = new Message().string(1, name);
  if (typeof value === 'string') return m.string(4, value).int(20, ATTRIBUTE_STRING);
  if (Array.isArray(value)) return m.packedInts(8, value).int(20, ATTRIBUTE_INTS);
  return m.int(3, value).int(20, ATTRIBUTE_INT);
}

function tensor(name, dims, data) {
  const m = new Message().packedInts(1, dims).int(2, data instanceof BigInt64Array ? INT64 : FLOAT).string(8, name);
  return m.bytes(9, data);
}

// dims are sizes, or a name for a size known only when the model runs.
function valueInfo(name, dims) {
  const shape = new Message();
  for (const d of dims) shape.message(1, typeof d === 'string' ? new Message().string(2, d) : new Message().int(1, d));
  const tensorType = new Message().int(1, FLOAT).message(2, shape);
  return new Message().string(1, name).message(2, new Message().message(1, tensorType));
}

/**
 * filterOf(weights, {depthwise})
 *   requires: weights is {shape: [height, width, in, out], data: Float32Array}, a
 *             TensorFlow filter ([height, width, channels, 1] when depthwise)
 *   ensures:  returns {dims, data} in ONNX's order: [out, in, height, width], or
 *             [channels, 1, height, width] when depthwise
 */
function filterOf({ shape: [kh, kw, a, b], data }, { depthwise = false } = {}) {
  const out = new Float32Array(data.length);
  // Source index ((y * kw + x) * a + i) * b + j; destination [j][i][y][x], or [i][j][y][x] when depthwise.
  const [stepI, stepJ] = depthwise ? [b * kh * kw, kh * kw] : [kh * kw, a * kh * kw];
  let from = 0;
  for (let y = 0; y < kh; y++) {
    for (let x = 0; x < kw; x++) {
      for (let i = 0; i < a; i++) {
        for (let j = 0; j < b; j++) out[i * stepI + j * stepJ + y * kw + x] = data[from++];
      }
    }
  }
  return { dims: depthwise ? [a, b, kh, kw] : [b, a, kh, kw], data: out };
}

/**
 * A graph under construction: constants (float32 or int64) and nodes, each
 * output named by the graph. model() gives the ONNX bytes.
 */
class Graph {
  constructor() {
    this.nodes = [];
    this.constants = [];
    this.inputs = [];
    this.outputs = [];
    this.count = 0;
  }

  fresh(prefix) {
    this.count += 1;
    return `${prefix}${this.count}`;
  }

  /** ensures: returns the name of a constant of these dims and values (Float32Array or BigInt64Array) */
  constant(dims, data) {
    const name = this.fresh('c');
    this.constants.push(tensor(name, dims, data));
    return name;
  }

  input(name, dims) {
    this.inputs.push(valueInfo(name, dims));
    return name;
  }

  output(name, dims) {
    this.outputs.push(valueInfo(name, dims));
  }

  /**
   * node(op, inputs, attributes, outputName)
   *   ensures: adds the operator; returns its (single) output's name
   */
  node(op, inputs, attributes = {}, outputName = this.fresh(op)) {
    const m = new Message();
    for (const input of inputs) m.string(1, input);
    m.string(2, outputName).string(3, outputName).string(4, op);
    for (const [name, value] of Object.entries(attributes)) m.message(5, attribute(name, value));
    this.nodes.push(m);
    return outputName;
  }

  /**
   * conv(x, filter, bias, {stride, pad, depthwise})
   *   requires: filter a TensorFlow filter (see filterOf), bias null or {data} with
   *             one value per output channel; pad 'same' (TensorFlow's: the odd pixel
   *             after) or 'valid'
   *   ensures:  adds the convolution; returns its output's name
   */
  conv(x, filter, bias, { stride = 1, pad = 'same', depthwise = false } = {}) {
    const { dims, data } = filterOf(filter, { depthwise });
    const inputs = [x, this.constant(dims, data)];
    if (bias) inputs.push(this.constant([bias.data.length], bias.data));
    return this.node('Conv', inputs, {
      strides: [stride, stride], auto_pad: pad === 'same' ? 'SAME_UPPER' : 'VALID', group: depthwise ? dims[0] : 1,
    });
  }

  /** ensures: the ONNX model's bytes */
  model() {
    const graph = new Message();
    for (const n of this.nodes) graph.message(1, n);
    graph.string(2, 'net');
    for (const c of this.constants) graph.message(5, c);
    for (const i of this.inputs) graph.message(11, i);
    for (const o of this.outputs) graph.message(12, o);
    return new Message()
      .int(1, IR_VERSION)
      .message(8, new Message().string(1, '').int(2, OPSET))
      .message(7, graph)
      .encode();
  }
}

module.exports = { Graph, filterOf };
