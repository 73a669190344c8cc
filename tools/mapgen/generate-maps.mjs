// Writes Quillmere's map images from Natural Earth data (public domain, through the world-atlas package):
// the globe's base maps, the 2D map's scrolling maps, the land mask and the height map.
// All are equirectangular: longitude -180 at the left edge, latitude 90 at the top.
//
//   npm ci && node generate-maps.mjs <output directory>
import { createCanvas } from "@napi-rs/canvas";
import { geoEquirectangular, geoGraticule10, geoPath } from "d3-geo";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { feature, mesh } from "topojson-client";

const require = createRequire(import.meta.url);
const atlas = (name) => JSON.parse(readFileSync(require.resolve(`world-atlas/${name}`), "utf8"));

// Sizes chosen for memory: a globe holds its three textures on the GPU and the 2D map decodes at most
// 2048 pixels wide. The relief is as fine as the base map, or its bump shading shows the texels as steps;
// the land mask only tells sea from land and can be coarser.
const baseSize = { width: 2048, height: 1024 };
const reliefSize = { width: 2048, height: 1024 };
const maskSize = { width: 1024, height: 512 };

// Theme colours: the dark and light sets' backgrounds and cards, with the sea taken toward the
// globe's backdrop so that land reads as the lighter (light theme) or darker (dark theme) mass.
const looks = {
    dark: { sea: "#1e3a52", land: "#141b24", border: "#2c3a4a", graticule: "rgba(120, 150, 180, 0.10)" },
    light: { sea: "#8fcfe3", land: "#f2f4f7", border: "#c4cfd9", graticule: "rgba(255, 255, 255, 0.35)" },
};

const countries = atlas("countries-50m.json");
const land = feature(atlas("land-50m.json"), "land");
const borders = mesh(countries, countries.objects.countries, (a, b) => a !== b);

function canvasFor({ width, height }) {
    const canvas = createCanvas(width, height);
    const context = canvas.getContext("2d");
    // d3 cuts shapes that cross the antimeridian, so Antarctica and the Pacific islands close properly.
    const projection = geoEquirectangular().scale(width / (2 * Math.PI)).translate([width / 2, height / 2]);
    return { canvas, context, path: geoPath(projection, context) };
}

function paintMap(size, look, { withGraticule }) {
    const { canvas, context, path } = canvasFor(size);
    context.fillStyle = look.sea;
    context.fillRect(0, 0, size.width, size.height);
    if (withGraticule) {
        context.beginPath();
        path(geoGraticule10());
        context.strokeStyle = look.graticule;
        context.lineWidth = 1;
        context.stroke();
    }
    context.beginPath();
    path(land);
    context.fillStyle = look.land;
    context.fill();
    context.beginPath();
    path(borders);
    context.strokeStyle = look.border;
    context.lineWidth = size.width / 2048;
    context.stroke();
    return canvas;
}

function paintLandMask(size) {
    const { canvas, context, path } = canvasFor(size);
    context.fillStyle = "black";
    context.fillRect(0, 0, size.width, size.height);
    context.beginPath();
    path(land);
    context.fillStyle = "white";
    context.fill();
    return canvas;
}

// No elevation data is in the atlas: the relief rises from the coast inland, which gives the globe's
// bump shading its coastlines and a gentle swell over the continents.
function paintHeightMap(size, mask) {
    const blurred = (radius) => {
        const { canvas, context } = canvasFor(size);
        context.filter = `blur(${radius}px)`;
        context.drawImage(mask, 0, 0);
        return context.getImageData(0, 0, size.width, size.height).data;
    };
    const coast = blurred(6);
    const inland = blurred(28);
    const { canvas, context } = canvasFor(size);
    const image = context.createImageData(size.width, size.height);
    for (let i = 0; i < image.data.length; i += 4) {
        // Continuous across the coast: a step there would shade as a hard, jagged edge.
        const level = 0.6 * coast[i] + 0.4 * inland[i] * (coast[i] / 255);
        const grey = Math.max(0, Math.min(255, Math.round(level)));
        image.data[i] = image.data[i + 1] = image.data[i + 2] = grey;
        image.data[i + 3] = 255;
    }
    context.putImageData(image, 0, 0);
    return canvas;
}

function write(directory, name, canvas) {
    writeFileSync(join(directory, name), canvas.toBuffer("image/png"));
    console.log(`${name}: ${canvas.width}x${canvas.height}`);
}

const directory = process.argv[2];
if (!directory) {
    console.error("usage: node generate-maps.mjs <output directory>");
    process.exit(2);
}
write(directory, "map_dark_even_darker_land.png", paintMap(baseSize, looks.dark, { withGraticule: true }));
write(directory, "map_light_fixed.png", paintMap(baseSize, looks.light, { withGraticule: true }));
write(directory, "map_dark_even_darker_land_flat.png", paintMap(baseSize, looks.dark, { withGraticule: false }));
write(directory, "map_light_fixed_flat.png", paintMap(baseSize, looks.light, { withGraticule: false }));
write(directory, "map_landmask.png", paintLandMask(maskSize));
write(directory, "height_map.png", paintHeightMap(reliefSize, paintLandMask(reliefSize)));
