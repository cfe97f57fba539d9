// The URL standard's API, for the prelude's URL and URLSearchParams.
export { URL, URLSearchParams } from "whatwg-url";
