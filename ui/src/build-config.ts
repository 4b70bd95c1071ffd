// Values the build supplies from its environment (esbuild `define`); empty when not given.
declare const __OSTREL_ANALYTICS_KEY__: string | undefined;
declare const __OSTREL_ANALYTICS_HOST__: string | undefined;

export const analyticsKey: string = typeof __OSTREL_ANALYTICS_KEY__ === "string" ? __OSTREL_ANALYTICS_KEY__ : "";
export const analyticsHost: string = typeof __OSTREL_ANALYTICS_HOST__ === "string" ? __OSTREL_ANALYTICS_HOST__ : "";

declare const __OSTREL_CLOUD_WEB__: string | undefined;
declare const __OSTREL_CLOUD_WEB_STAGING__: string | undefined;
/** The cloud web app's base address for production and for staging. */
export const cloudWebBase = (staging: boolean): string =>
  (staging
    ? typeof __OSTREL_CLOUD_WEB_STAGING__ === "string" ? __OSTREL_CLOUD_WEB_STAGING__ : ""
    : typeof __OSTREL_CLOUD_WEB__ === "string" ? __OSTREL_CLOUD_WEB__ : ""
  ).replace(/\/+$/, "");
