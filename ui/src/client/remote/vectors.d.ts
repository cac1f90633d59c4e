// The shared vector file is read as text by the tests (Vite's "?raw" import).
declare module "*.json?raw" {
  const text: string;
  export default text;
}
