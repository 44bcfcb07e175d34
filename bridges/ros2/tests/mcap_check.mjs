// Reads an MCAP file written by `velmarix export --mcap` with the MCAP
// project's own reader (@mcap/core) and checks it:
//   node mcap_check.mjs FILE.mcap --frames N --topics a,b,... [--start-ns T]
//        [--partial c,d,...] [--ns NS] [--csv FRAME.csv --index K --depth mm|m]
// Every message is read back through the indexes (CRCs checked) and again
// by a streaming reader; schema names and encodings, message counts per topic,
// start and end times, and (with --csv) depth image K pixel by pixel against
// `velmarix export --csv` of the same frame: its z column (the depth image is
// Z where the lens data gives geometry, as in ROS), or the distance column
// for a source without lens data.
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { loadDecompressHandlers } from "@mcap/support";
import { open, readFile } from "node:fs/promises";

const args = process.argv.slice(2);
const file = args[0];
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

const expectedTypes = {
  "depth/image_raw": "sensor_msgs/msg/Image",
  "amplitude/image_raw": "sensor_msgs/msg/Image",
  "color/image_raw": "sensor_msgs/msg/Image",
  "color/image_raw/compressed": "sensor_msgs/msg/CompressedImage",
  "depth/camera_info": "sensor_msgs/msg/CameraInfo",
  "color/camera_info": "sensor_msgs/msg/CameraInfo",
  points: "sensor_msgs/msg/PointCloud2",
};

// Plain little-endian CDR after the 4-byte encapsulation header.
class Cdr {
  constructor(bytes) {
    this.v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.b = bytes;
    this.at = 4;
    check(bytes[0] === 0 && bytes[1] === 1, "CDR little-endian encapsulation");
  }
  align(n) {
    this.at += (n - ((this.at - 4) % n)) % n;
  }
  u32() {
    this.align(4);
    const x = this.v.getUint32(this.at, true);
    this.at += 4;
    return x;
  }
  u8() {
    return this.v.getUint8(this.at++);
  }
  str() {
    const n = this.u32();
    const s = new TextDecoder().decode(this.b.subarray(this.at, this.at + n - 1));
    this.at += n;
    return s;
  }
  bytes() {
    const n = this.u32();
    const s = this.b.subarray(this.at, this.at + n);
    this.at += n;
    return s;
  }
}

const handle = await open(file, "r");
const size = BigInt((await handle.stat()).size);
const readable = {
  size: async () => size,
  read: async (offset, length) => {
    const out = new Uint8Array(Number(length));
    await handle.read(out, 0, out.length, Number(offset));
    return out;
  },
};
const decompressHandlers = await loadDecompressHandlers();
const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });

check(reader.header.profile === "ros2", `profile ros2, not ${reader.header.profile}`);
const frames = BigInt(opt("--frames"));
const topics = (opt("--topics") ?? "").split(",").filter((t) => t);
const ns = opt("--ns") ?? "/velmarix";
const stats = reader.statistics;
check(stats !== undefined, "statistics in the summary");
check(reader.chunkIndexes.length > 0 && stats.chunkCount === reader.chunkIndexes.length, "chunk indexes");
const byTopic = new Map();
for (const [id, channel] of reader.channelsById) {
  const schema = reader.schemasById.get(channel.schemaId);
  const suffix = channel.topic.slice(ns.length + 1);
  byTopic.set(suffix, id);
  check(channel.topic.startsWith(ns + "/") && suffix in expectedTypes, `topic ${channel.topic}`);
  check(channel.messageEncoding === "cdr", `${channel.topic}: message encoding ${channel.messageEncoding}`);
  check(schema && schema.name === expectedTypes[suffix], `${channel.topic}: schema ${schema?.name}`);
  check(schema && schema.encoding === "ros2msg", `${channel.topic}: schema encoding ${schema?.encoding}`);
  check(schema && new TextDecoder().decode(schema.data).includes("MSG: std_msgs/Header"), `${channel.topic}: definition`);
}
// --partial: topics a live camera may miss on its first frames (colour after a frame mode change).
const partial = (opt("--partial") ?? "").split(",").filter((t) => t);
for (const t of [...topics, ...partial]) {
  check(byTopic.has(t), `topic ${t} present`);
  const n = stats.channelMessageCounts.get(byTopic.get(t));
  if (topics.includes(t)) check(n === frames, `${t}: ${n} messages, expected ${frames}`);
  else check(n > 0n && n <= frames, `${t}: ${n} messages, expected 1 to ${frames}`);
}
check(byTopic.size === topics.length + partial.length, `topics ${[...byTopic.keys()]} expected ${topics} ${partial}`);

// Every message through the indexes, in log-time order, CRCs checked.
const counts = new Map();
let total = 0n, first, last, previous = 0n, depthK;
const index = opt("--index") !== undefined ? Number(opt("--index")) : -1;
for await (const m of reader.readMessages({ validateCrcs: true })) {
  counts.set(m.channelId, (counts.get(m.channelId) ?? 0n) + 1n);
  total++;
  check(m.logTime >= previous, "log times in order");
  previous = m.logTime;
  first = first === undefined || m.logTime < first ? m.logTime : first;
  last = last === undefined || m.logTime > last ? m.logTime : last;
  const c = new Cdr(m.data);
  const sec = c.u32(), nanosec = c.u32();
  check(BigInt(sec) * 1000000000n + BigInt(nanosec) === m.logTime, "header stamp equals the log time");
  if (m.channelId === byTopic.get("depth/image_raw") && counts.get(m.channelId) === BigInt(index + 1)) depthK = m.data;
}
check(total === stats.messageCount, `read ${total} messages, statistics say ${stats.messageCount}`);
for (const [id, n] of stats.channelMessageCounts) check(counts.get(id) === n, `channel ${id}: read ${counts.get(id)} of ${n}`);
check(first === stats.messageStartTime && last === stats.messageEndTime, "start and end times");
if (opt("--start-ns")) check(stats.messageStartTime === BigInt(opt("--start-ns")), `start time ${stats.messageStartTime}, expected ${opt("--start-ns")}`);

// Again with the streaming reader, which meets schemas and channels in the data section.
const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
stream.append(await readFile(file));
let streamed = 0n, ended = false;
for (let r; (r = stream.nextRecord()); ) {
  if (r.type === "Message") streamed++;
  if (r.type === "Footer") ended = true;
}
check(ended && stream.done(), "the streaming reader reaches the footer");
check(streamed === total, `streaming reader: ${streamed} messages`);

if (opt("--csv")) {
  check(depthK !== undefined, `depth image ${index}`);
  const rows = (await readFile(opt("--csv"), "utf8")).trim().split("\n").slice(1).map((l) => l.split(","));
  const c = new Cdr(depthK);
  c.u32(), c.u32(), c.str();
  const height = c.u32(), width = c.u32(), encoding = c.str(), bigendian = c.u8(), step = c.u32();
  const data = c.bytes();
  const mm = opt("--depth") === "mm";
  check(encoding === (mm ? "16UC1" : "32FC1") && bigendian === 0, `encoding ${encoding}`);
  check(width * height === rows.length && step === width * (mm ? 2 : 4), `size ${width}x${height}, step ${step}`);
  const v = new DataView(data.buffer, data.byteOffset, data.byteLength);
  let wrong = 0;
  for (const [row, column, distance, , , , z] of rows) {
    const i = Number(row) * width + Number(column);
    // Z as the CSV prints it (0.01 mm) where there is geometry; a pixel
    // without a return is 0 there.
    const geometry = z !== undefined && z !== "";
    const expected = geometry ? Number(z) : Number(distance);
    const tolerance = geometry ? 0.011 : 0;
    if (mm) {
      if (Math.abs(v.getUint16(2 * i, true) - Math.round(expected)) > (geometry ? 1 : 0)) wrong++;
    } else {
      const got = v.getFloat32(4 * i, true);
      if (expected === 0 ? !Number.isNaN(got) : Math.abs(got - expected / 1000) > 1e-6 + tolerance / 1000) wrong++;
    }
  }
  check(wrong === 0, `${wrong} of ${rows.length} depth pixels differ`);
}

await handle.close();
if (failures.length) {
  console.log(`${file}: FAILED\n  ` + failures.join("\n  "));
  process.exit(1);
}
console.log(`${file}: ${total} messages on ${byTopic.size} topics in ${reader.chunkIndexes.length} chunks, ` +
            `${stats.messageStartTime}..${stats.messageEndTime}: ok`);
