// A source map decoder, for mapping stack frames to original sources.
export { TraceMap, originalPositionFor } from "@jridgewell/trace-mapping";
