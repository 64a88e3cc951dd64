// The yardstick for the HTTP figures: the same service as a Node.js user
// would write it. node:http, JSON.parse, the entries as Float32Arrays and a
// plain loop for the exact nearest-neighbour search, one process. Started
// like the service (-p PORT; serves until one character or the end of
// standard input) so that bench/run.sh drives all three servers the same way.
//
// The replies of /search_embedding and /get_embedding are byte for byte the
// service's (bench/run.sh checks them); the other endpoints do what the
// service does, with error texts of their own.
"use strict";
const http = require("node:http");

const DIM = 128;
const LIMIT = 51;  // entries the store may hold

const port = (() => {
    const at = process.argv.indexOf("-p");
    return at >= 0 ? Number(process.argv[at + 1]) : 5100;
})();

const entries = [];  // {vector: Float32Array, meta: string}
let snapshot = [];   // the entries the last /reindex saw, as the index does

// A double as nlohmann json writes it: the digits of its Grisu2 (which are
// not always the shortest that read back, as JavaScript's are), in plain
// notation for decimal exponents -4 to 15 (with ".0" for whole numbers) and
// d.ddde+XX beyond. Grisu2 on BigInts is slow, so the texts are memoised:
// each entry's values are formatted once, when it is saved.
const U64 = (1n << 64n) - 1n;

// 10^k as f * 2^e, f rounded to 64 bits, for k = -300, -292, ..., 324.
const cachedPowers = [];
for (let k = -300; k <= 324; k += 8) {
    const ten = 10n ** BigInt(Math.abs(k));
    const bits = ten.toString(2).length;
    let f, e;
    if (k >= 0) {
        e = bits - 64;
        f = e > 0 ? (ten + (1n << BigInt(e - 1))) >> BigInt(e) : ten << BigInt(-e);
    } else {
        e = -(bits + 63);
        f = ((1n << BigInt(-e)) + ten / 2n) / ten;
    }
    if (f > U64) {
        f >>= 1n;
        e += 1;
    }
    cachedPowers.push({f, e, k});
}

function multiply(x, y) {  // the upper 64 bits of the product, rounded
    return {f: (x.f * y.f + (1n << 63n)) >> 64n, e: x.e + y.e + 64};
}

function normalize(x) {
    const shift = 64 - x.f.toString(2).length;
    return {f: x.f << BigInt(shift), e: x.e - shift};
}

function grisu2(value) {  // value > 0 -> [digits, decimal exponent]
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, value);
    const bits = view.getBigUint64(0);
    const E = Number(bits >> 52n);
    const F = bits & ((1n << 52n) - 1n);
    const v = E === 0 ? {f: F, e: -1074} : {f: F + (1n << 52n), e: E - 1075};
    const plus = normalize({f: 2n * v.f + 1n, e: v.e - 1});
    const minusRaw = F === 0n && E > 1 ? {f: 4n * v.f - 1n, e: v.e - 2} : {f: 2n * v.f - 1n, e: v.e - 1};
    const minus = {f: minusRaw.f << BigInt(minusRaw.e - plus.e), e: plus.e};
    const w = normalize(v);

    const f = -60 - plus.e - 1;
    const k = Math.trunc((f * 78913) / (1 << 18)) + (f > 0 ? 1 : 0);
    const cached = cachedPowers[Math.floor((300 + k + 7) / 8)];
    const c = {f: cached.f, e: cached.e};
    const W = multiply(w, c);
    const Mminus = multiply(minus, c);
    const Mplus = multiply(plus, c);
    Mminus.f += 1n;
    Mplus.f -= 1n;
    let exponent = -cached.k;

    let delta = Mplus.f - Mminus.f;
    let dist = Mplus.f - W.f;
    const shift = BigInt(-Mplus.e);
    const one = 1n << shift;
    let p1 = Mplus.f >> shift;
    let p2 = Mplus.f & (one - 1n);
    let digits = "";
    const round = (rest, tenK) => {
        let last = digits.charCodeAt(digits.length - 1);
        while (rest < dist && delta - rest >= tenK &&
               (rest + tenK < dist || dist - rest > rest + tenK - dist)) {
            last--;
            rest += tenK;
        }
        digits = digits.slice(0, -1) + String.fromCharCode(last);
    };
    let pow10 = 10n ** BigInt(p1.toString().length - 1);
    for (let n = p1.toString().length; n > 0;) {
        digits += String(p1 / pow10);
        p1 %= pow10;
        n--;
        const rest = (p1 << shift) + p2;
        if (rest <= delta) {
            round(rest, pow10 << shift);
            return [digits, exponent + n];
        }
        pow10 /= 10n;
    }
    let m = 0;
    for (;;) {
        p2 *= 10n;
        digits += String(p2 >> shift);
        p2 &= one - 1n;
        m++;
        delta *= 10n;
        dist *= 10n;
        if (p2 <= delta) break;
    }
    round(p2, one);
    return [digits, exponent - m];
}

function formatDouble(x) {
    if (x === 0) return Object.is(x, -0) ? "-0.0" : "0.0";
    const [digits, decimalExponent] = grisu2(Math.abs(x));
    const sign = x < 0 ? "-" : "";
    const k = digits.length;
    const n = k + decimalExponent;  // digits before the decimal point
    if (k <= n && n <= 15) return sign + digits + "0".repeat(n - k) + ".0";
    if (0 < n && n <= 15) return sign + digits.slice(0, n) + "." + digits.slice(n);
    if (-4 < n && n <= 0) return sign + "0." + "0".repeat(-n) + digits;
    const e = n - 1;
    const eText = (e < 0 ? "-" : "+") + String(Math.abs(e)).padStart(2, "0");
    return sign + (k === 1 ? digits : digits[0] + "." + digits.slice(1)) + "e" + eText;
}

const doubleTexts = new Map();
function jsonDouble(x) {
    let text = doubleTexts.get(x);
    if (text === undefined) {
        text = formatDouble(x);
        doubleTexts.set(x, text);
    }
    return text;
}

function toFloat32(values) {
    if (!Array.isArray(values) || values.length < DIM || values.some((v) => typeof v !== "number")) {
        throw new Error("embedding must hold at least " + DIM + " numbers");
    }
    return Float32Array.from(values.slice(0, DIM));
}

function save(request) {
    const items = request.embedding != null
        ? [[request.embedding, request.meta]]
        : (request.embeddings || []).map((e, i) => [e, (request.metas || [])[i]]);
    for (const [embedding, meta] of items) {
        if (entries.length >= LIMIT) throw new Error("the store is full");
        const vector = toFloat32(embedding);
        vector.forEach(jsonDouble);
        entries.push({vector, meta: meta == null ? "" : String(meta)});
    }
    return '{"index":' + (entries.length - 1) + "}";
}

// Squared Euclidean distance in single precision, summed in order.
function squaredDistance(a, b) {
    let sum = 0;
    for (let i = 0; i < DIM; i++) {
        const d = Math.fround(a[i] - b[i]);
        sum = Math.fround(sum + Math.fround(d * d));
    }
    return sum;
}

function search(request) {
    const query = toFloat32(request.embedding);
    let best = -1;
    let bestDistance = Infinity;
    for (let i = 0; i < snapshot.length; i++) {
        const d = squaredDistance(query, snapshot[i].vector);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    process.stdout.write("search complete\nI=" + best + " D=" + Number(bestDistance.toPrecision(6)) + "\n");
    const meta = best >= 0 ? snapshot[best].meta : "";
    return '{"distance":' + jsonDouble(bestDistance) + ',"index":' + best + ',"meta":' +
           JSON.stringify(meta) + "}";
}

function get(request) {
    const index = Math.trunc(request.index);
    if (!(index >= 0 && index < entries.length)) {
        return '{"error":"requested index exceeds db size"}';
    }
    const entry = entries[index];
    let text = '{"embedding":[';
    for (let i = 0; i < DIM; i++) text += (i ? "," : "") + jsonDouble(entry.vector[i]);
    return text + '],"meta":' + JSON.stringify(entry.meta) + "}";
}

const endpoints = {
    "/save_embedding": save,
    "/search_embedding": search,
    "/get_embedding": get,
    "/reindex": () => {
        snapshot = entries.slice();
        return '{"message":"ok"}';
    },
    "/echo": (request) => JSON.stringify(Object.assign(request || {}, {echoed: true})),
};

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
        let reply;
        try {
            const request = JSON.parse(Buffer.concat(chunks).toString("utf8"));
            const endpoint = endpoints[req.url];
            reply = endpoint ? endpoint(request) : "invalid endpoint";
        } catch (e) {
            reply = JSON.stringify({error: e.message}) + "\n";
        }
        res.writeHead(200, {"Content-Type": "text/html", "Content-Length": Buffer.byteLength(reply)});
        res.end(reply);
    });
});
server.listen(port, () => console.log("Serving on port " + port));

process.stdin.once("data", () => process.exit(0));
process.stdin.once("end", () => process.exit(0));
