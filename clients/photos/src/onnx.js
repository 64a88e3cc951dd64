'use strict';

// Writes a network as an ONNX model (protocol buffers, built in memory) for
// the native runtime to load: only the messages and fields a graph of float
// tensors needs. Field numbers are those of the format's onnx.proto. Weights
// go in as the face package stores them (bytes with a scale and an offset, in
// TensorFlow's layout); the nodes that decode, fold and reorder them have only
// constant inputs, so the runtime computes them once, when the session starts.

const IR_VERSION = 8;
const OPSET = 13;
const FLOAT = 1;
const UINT8 = 2;
const UINT16 = 4;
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

function elementType(data) {
  if (data instanceof Float32Array) return FLOAT;
  if (data instanceof Uint8Array) return UINT8;
  if (data instanceof Uint16Array) return UINT16;
  if (data instanceof BigInt64Array) return INT64;
  throw new Error(`no ONNX element type for ${data.constructor.name}`);
}

function tensor(name, dims, data) {
  return new Message().packedInts(1, dims).int(2, elementType(data)).string(8, name).bytes(9, data);
}

// dims are sizes, or a name for a size known only when the model runs.
function valueInfo(name, dims) {
  const shape = new Message();
  for (const d of dims) shape.message(1, typeof d === 'string' ? new Message().string(2, d) : new Message().int(1, d));
  const tensorType = new Message().int(1, FLOAT).message(2, shape);
  return new Message().string(1, name).message(2, new Message().message(1, tensorType));
}

/**
 * A graph under construction: constants and nodes, each output named by the
 * graph. model() gives the ONNX bytes.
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

  /**
   * constant(dims, data)
   *   requires: data is a Float32Array, Uint8Array, Uint16Array or BigInt64Array
   *   ensures:  returns the name of a constant of these dims and values
   */
  constant(dims, data) {
    const name = this.fresh('c');
    this.constants.push(tensor(name, dims, data));
    return name;
  }

  /** ensures: the name of a float constant holding value */
  scalar(value) {
    return this.constant([], Float32Array.of(value));
  }

  /**
   * weight(tensor)
   *   requires: tensor is {shape, data: Float32Array} or {shape, quantized: {values:
   *             Uint8Array or Uint16Array, scale, min}} (see weights.js)
   *   ensures:  returns {name, shape}: the tensor's float values, a quantised one as
   *             value * scale + min
   */
  weight({ shape, data, quantized }) {
    if (!quantized) return { name: this.constant(shape, data), shape };
    const floats = this.node('Cast', [this.constant(shape, quantized.values)], { to: FLOAT });
    return { name: this.node('Add', [this.node('Mul', [floats, this.scalar(quantized.scale)]), this.scalar(quantized.min)]), shape };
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
   *   requires: filter {name, shape} a filter in TensorFlow's layout [height, width,
   *             in, out] ([height, width, channels, 1] when depthwise); bias null or a
   *             name, one value per output channel; pad 'same' (TensorFlow's: the odd
   *             pixel after) or 'valid'
   *   ensures:  adds the convolution; returns its output's name
   */
  conv(x, filter, bias, { stride = 1, pad = 'same', depthwise = false } = {}) {
    // To ONNX's layout: [out, in, height, width], or [channels, 1, height, width].
    const reordered = this.node('Transpose', [filter.name], { perm: depthwise ? [2, 3, 0, 1] : [3, 2, 0, 1] });
    return this.node('Conv', bias ? [x, reordered, bias] : [x, reordered], {
      strides: [stride, stride], auto_pad: pad === 'same' ? 'SAME_UPPER' : 'VALID', group: depthwise ? filter.shape[2] : 1,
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

module.exports = { Graph };
