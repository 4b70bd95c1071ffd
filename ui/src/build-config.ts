// Values the build supplies from its environment (esbuild `define`); empty when not given.
declare const __OSTREL_ANALYTICS_KEY__: string | undefined;
declare const __OSTREL_ANALYTICS_HOST__: string | undefined;

export const analyticsKey: string = typeof __OSTREL_ANALYTICS_KEY__ === "string" ? __OSTREL_ANALYTICS_KEY__ : "";
export const analyticsHost: string = typeof __OSTREL_ANALYTICS_HOST__ === "string" ? __OSTREL_ANALYTICS_HOST__ : "";
