// The bundler hands a worklet module over as the address of its own built script.
declare module "*?worker&url" {
  const url: string;
  export default url;
}
