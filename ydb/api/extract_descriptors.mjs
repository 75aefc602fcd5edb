// Writes a protobuf FileDescriptorSet for the YDB services we use, taken from the generated
// JavaScript modules of the npm package @ydbjs/api.
//
// Each message module embeds its serialized FileDescriptorProto as the base64 argument of
// fileDesc(...), but without its `dependency` list: that list is rebuilt here from the module
// identifiers passed next to it, each resolved through the module's imports to the imported
// file's own descriptor name. Service modules carry no descriptor at all; their method paths,
// request and response schemas and stream flags are turned into service descriptors here.
//
// Usage: node extract_descriptors.mjs <gen dir> <output .pb> <expected list> <service module>...
//   <gen dir>        dist/gen of the installed package
//   <expected list>  file naming every .proto (one per line) the output must hold, except those
//                    under google/protobuf; a mismatch fails, so the build's list of generated
//                    sources cannot silently drift from the package. A name followed by the word
//                    code-size is generated with `optimize_for = CODE_SIZE`.
//   <service module> base name such as ydb_query_v1 (reads ydb_query_v1_grpc_pb.js)
import fs from 'node:fs';
import path from 'node:path';

const [genDir, outPath, expectedPath, ...serviceModules] = process.argv.slice(2);
if (!genDir || !outPath || !expectedPath || serviceModules.length === 0) {
  console.error('usage: extract_descriptors.mjs <gen dir> <out.pb> <expected list> <service>...');
  process.exit(2);
}

// --- minimal protobuf wire format -------------------------------------------------------------

function readVarint(buf, pos) {
  let result = 0n;
  let shift = 0n;
  for (;;) {
    const b = buf[pos++];
    result |= BigInt(b & 0x7f) << shift;
    if ((b & 0x80) === 0) return [result, pos];
    shift += 7n;
  }
}

// Splits a message into [fieldNumber, wireType, value] where value is a Buffer for
// length-delimited fields and a BigInt otherwise.
function decodeFields(buf) {
  const fields = [];
  let pos = 0;
  while (pos < buf.length) {
    let key;
    [key, pos] = readVarint(buf, pos);
    const field = Number(key >> 3n);
    const wire = Number(key & 7n);
    if (wire === 0) {
      let v;
      [v, pos] = readVarint(buf, pos);
      fields.push([field, wire, v]);
    } else if (wire === 2) {
      let len;
      [len, pos] = readVarint(buf, pos);
      fields.push([field, wire, buf.subarray(pos, pos + Number(len))]);
      pos += Number(len);
    } else if (wire === 1) {
      fields.push([field, wire, buf.subarray(pos, pos + 8)]);
      pos += 8;
    } else if (wire === 5) {
      fields.push([field, wire, buf.subarray(pos, pos + 4)]);
      pos += 4;
    } else {
      throw new Error(`unsupported wire type ${wire}`);
    }
  }
  return fields;
}

function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) {
    out.push(Number(v & 0x7fn) | 0x80);
    v >>= 7n;
  }
  out.push(Number(v));
  return Buffer.from(out);
}

function lengthDelimited(field, payload) {
  const bytes = typeof payload === 'string' ? Buffer.from(payload, 'utf8') : payload;
  return Buffer.concat([varint((field << 3) | 2), varint(bytes.length), bytes]);
}

function varintField(field, value) {
  return Buffer.concat([varint(field << 3), varint(value)]);
}

const stringField = (fields, number) => {
  const f = fields.find(([n, w]) => n === number && w === 2);
  return f ? f[2].toString('utf8') : '';
};

// --- reading the generated modules ------------------------------------------------------------

const modules = new Map();  // absolute path -> parsed module

function parseImports(source, file) {
  const imports = new Map();  // identifier -> absolute module path
  const re = /import\s*\{([^}]*)\}\s*from\s*"([^"]+)"/g;
  for (const m of source.matchAll(re)) {
    // Well-known types imported from the runtime package are left to protoc's own copies.
    const target = m[2].startsWith('.') ? path.resolve(path.dirname(file), m[2]) : null;
    for (const part of m[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/).pop();
      if (name) imports.set(name, target);
    }
  }
  return imports;
}

function loadModule(file) {
  if (modules.has(file)) return modules.get(file);
  const source = fs.readFileSync(file, 'utf8');
  const imports = parseImports(source, file);
  const mod = {file, source, imports, fileId: null, descriptor: null, depIds: []};
  const m = source.match(/export const (\w+) = \/\*@__PURE__\*\/ fileDesc\("([^"]*)"(?:,\s*\[([^\]]*)\])?\)/);
  if (m) {
    mod.fileId = m[1];
    mod.descriptor = Buffer.from(m[2], 'base64');
    mod.depIds = (m[3] || '').split(',').map((s) => s.trim()).filter(Boolean);
  }
  modules.set(file, mod);
  return mod;
}

const descriptorName = (mod) =>
    mod.wellKnown ?? stringField(decodeFields(mod.descriptor), 1);

// file_google_protobuf_field_mask -> google/protobuf/field_mask.proto
function wellKnownName(id) {
  const prefix = 'file_google_protobuf_';
  if (!id.startsWith(prefix)) throw new Error(`${id}: not a well-known type file`);
  return `google/protobuf/${id.slice(prefix.length)}.proto`;
}

// Files under google/protobuf are compiled into libprotobuf; protoc reads them from its own
// include directory so that the generated code matches the runtime.
const isWellKnown = (mod) => descriptorName(mod).startsWith('google/protobuf/');

// Resolves an identifier used in `mod` to the module that defines it.
function definingModule(mod, id) {
  if (new RegExp(`export const ${id} =`).test(mod.source)) return mod;
  const target = mod.imports.get(id);
  if (target === null) return {wellKnown: wellKnownName(id)};
  if (!target) throw new Error(`${mod.file}: ${id} is neither defined nor imported`);
  return loadModule(target);
}

// Returns the full descriptor of a message module, its dependency list rebuilt, plus the
// modules it depends on.
function completeDescriptor(mod) {
  const deps = mod.depIds.map((id) => definingModule(mod, id));
  const fields = decodeFields(mod.descriptor);
  const withoutDeps = Buffer.concat(fields.filter(([n]) => n !== 3).map(([n, w, v]) => {
    if (w === 2) return lengthDelimited(n, v);
    if (w === 0) return varintField(n, v);
    throw new Error(`${descriptorName(mod)}: unexpected fixed-width field ${n}`);
  }));
  const depBytes = deps.map((d) => lengthDelimited(3, descriptorName(d)));
  return {bytes: Buffer.concat([withoutDeps, ...depBytes]), deps};
}

// Full protobuf name of the message that `<schemaId>` (messageDesc(file, i, j...)) describes.
function messageFullName(mod, schemaId) {
  const owner = definingModule(mod, schemaId);
  const m = owner.source.match(
      new RegExp(`export const ${schemaId} = /\\*@__PURE__\\*/ messageDesc\\((\\w+), ([\\d, ]+)\\)`));
  if (!m) throw new Error(`${owner.file}: no message descriptor for ${schemaId}`);
  const fileMod = definingModule(owner, m[1]);
  const indexes = m[2].split(',').map((s) => Number(s.trim()));
  const fileFields = decodeFields(fileMod.descriptor);
  let name = stringField(fileFields, 2);
  let candidates = fileFields.filter(([n]) => n === 4).map(([, , v]) => v);
  for (const index of indexes) {
    const msg = decodeFields(candidates[index]);
    name = `${name}.${stringField(msg, 1)}`;
    candidates = msg.filter(([n]) => n === 3).map(([, , v]) => v);
  }
  return name;
}

// Builds the FileDescriptorProto of one *_grpc_pb.js service module.
function serviceDescriptor(base) {
  const file = path.join(genDir, `${base}_grpc_pb.js`);
  const mod = loadModule(file);
  const header = mod.source.match(/@generated from file (\S+) \(package ([\w.]+)/);
  if (!header) throw new Error(`${file}: no file/package header`);
  const [, protoName, pkg] = header;

  const services = new Map();  // service name -> method descriptors
  const usedModules = new Set();
  const re = /(\w+): \{\s*path: "\/([\w.]+)\/(\w+)",\s*requestStream: (true|false),\s*requestSerialize: \(message\) => toBinary\((\w+),[^\n]*\n[^\n]*\n\s*responseStream: (true|false),\s*responseSerialize: \(message\) => toBinary\((\w+),/g;
  for (const m of mod.source.matchAll(re)) {
    const [, , fullService, method, reqStream, reqSchema, respStream, respSchema] = m;
    const serviceName = fullService.slice(pkg.length + 1);
    if (!services.has(serviceName)) services.set(serviceName, []);
    for (const id of [reqSchema, respSchema]) usedModules.add(definingModule(mod, id));
    services.get(serviceName).push(Buffer.concat([
      lengthDelimited(1, method),
      lengthDelimited(2, `.${messageFullName(mod, reqSchema)}`),
      lengthDelimited(3, `.${messageFullName(mod, respSchema)}`),
      ...(reqStream === 'true' ? [varintField(5, 1)] : []),
      ...(respStream === 'true' ? [varintField(6, 1)] : []),
    ]));
  }
  if (services.size === 0) throw new Error(`${file}: no methods found`);

  const depMods = [...usedModules];
  const parts = [lengthDelimited(1, protoName), lengthDelimited(2, pkg)];
  for (const d of depMods) parts.push(lengthDelimited(3, descriptorName(d)));
  for (const [name, methods] of services) {
    parts.push(lengthDelimited(6, Buffer.concat([lengthDelimited(1, name),
      ...methods.map((m) => lengthDelimited(2, m))])));
  }
  parts.push(lengthDelimited(12, 'proto3'));
  return {name: protoName, bytes: Buffer.concat(parts), deps: depMods};
}

// --- assembling the set -----------------------------------------------------------------------

const ordered = [];  // dependencies before dependents, as protoc expects
const seen = new Set();

function addMessageModule(mod) {
  const name = descriptorName(mod);
  if (seen.has(name) || isWellKnown(mod)) return;
  seen.add(name);
  const {bytes, deps} = completeDescriptor(mod);
  deps.forEach(addMessageModule);
  ordered.push({name, bytes});
}

for (const base of serviceModules) {
  const svc = serviceDescriptor(base);
  svc.deps.forEach(addMessageModule);
  if (!seen.has(svc.name)) {
    seen.add(svc.name);
    ordered.push(svc);
  }
}

const listed = fs.readFileSync(expectedPath, 'utf8').split('\n').map((s) => s.trim())
    .filter((s) => s && !s.startsWith('#')).map((s) => s.split(/\s+/));
const expected = listed.map(([name]) => name).sort();
const produced = ordered.map((f) => f.name).sort();
if (JSON.stringify(expected) !== JSON.stringify(produced)) {
  console.error(`extract_descriptors: the package yields\n  ${produced.join('\n  ')}\n` +
      `but ${expectedPath} lists\n  ${expected.join('\n  ')}\nupdate the list`);
  process.exit(1);
}

// FileOptions (field 8) with optimize_for (field 9) = CODE_SIZE (2). protoc merges a repeated
// message field into the one the file may already carry.
const codeSizeOption = lengthDelimited(8, varintField(9, 2));
const codeSize = new Set(listed.filter(([, flag]) => flag === 'code-size').map(([name]) => name));
for (const f of ordered) {
  if (codeSize.has(f.name)) f.bytes = Buffer.concat([f.bytes, codeSizeOption]);
}

fs.writeFileSync(outPath, Buffer.concat(ordered.map((f) => lengthDelimited(1, f.bytes))));
console.log(`extract_descriptors: ${ordered.length} files -> ${outPath}`);
