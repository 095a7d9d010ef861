// The one way to the native side. Every native call of the page goes through
// `bridge.invoke(cmd, args)`, which resolves with the command's value and
// rejects with its error text; a test may put a wrapper in its place.
export function createBridge(invoke) {
  return { invoke };
}
