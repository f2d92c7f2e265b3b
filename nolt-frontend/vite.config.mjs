// The build runs from CMake with the output folder outside the source tree, so that every
// build preset has its own copy and nothing is written into the checkout.
const outDir = process.env.NOLT_FRONTEND_OUT;
if (!outDir) throw new Error("NOLT_FRONTEND_OUT must name the output folder");

export default {
  root: import.meta.dirname,
  base: "/",
  cacheDir: `${outDir}.cache`,
  logLevel: "warn",
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "assets",
    // Every file stays a file of its own: the server serves each one from its asset table.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
  },
};
