// Files of every kind the preview panel shows, made at test time: a PDF of three pages, a PNG and
// an SVG picture, a workbook with two sheets (the second without a name), a CSV file, a Word
// document, a PowerPoint presentation of two slides, a Markdown file, a text file, and crafted or
// truncated PDF, workbook, Word and PowerPoint files. Workbooks and the zip-based documents are
// built with the interface's own packages.
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const sourceDir = process.env.SORVANTI_SOURCE_DIR ?? join(import.meta.dirname, '../..');
const appRequire = createRequire(join(sourceDir, 'app/package.json'));
const XLSX = appRequire('@e965/xlsx');
const JSZip = appRequire('jszip');

/** A PDF whose pages each say "Page i of n" in large type. */
export function pdfBytes(pages = 3) {
  const objects = [];
  const kids = [];
  const fontId = 3 + pages * 2;
  for (let i = 0; i < pages; i++) {
    const pageId = 3 + i * 2;
    const contentId = pageId + 1;
    kids.push(`${pageId} 0 R`);
    const stream = `BT /F1 36 Tf 72 700 Td (Page ${i + 1} of ${pages}) Tj ET`;
    objects[pageId] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${fontId} 0 R >> >> /Contents ${contentId} 0 R >>`;
    objects[contentId] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  }
  objects[1] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[2] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages} >>`;
  objects[fontId] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>';
  let out = '%PDF-1.4\n';
  const offsets = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = out.length;
    out += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) out += `${String(offsets[id]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/** A PNG of colour bands, width x height. */
export function pngBytes(width = 160, height = 100) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const band = Math.floor((x / width) * 4);
      const rgb = [[0xe5, 0x48, 0x4d], [0x30, 0xa4, 0x6c], [0x00, 0x90, 0xff], [0xff, 0xc5, 0x3d]][band];
      raw.set(rgb, row + 1 + x * 3);
    }
  }
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

export const SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="240" height="120" viewBox="0 0 240 120">
<rect width="240" height="120" rx="12" fill="#0090ff"/><circle cx="60" cy="60" r="36" fill="#ffc53d"/>
<text x="110" y="70" font-family="sans-serif" font-size="28" fill="#fff">SVG</text></svg>\n`;

/** A workbook of two sheets: "Fruit", and a second whose name is empty. */
export async function xlsxBytes() {
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['Name', 'Qty', 'Note'], ['Apples', 3, ''], ['Pears', 12, '梨'], ['Plums', '', 'none yet']]), 'Fruit');
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['City', 'Country'], ['Oslo', 'Norway'], ['Lyon', 'France']]), 'Places');
  const zip = await JSZip.loadAsync(XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' }));
  const book = await zip.file('xl/workbook.xml').async('string');
  zip.file('xl/workbook.xml', book.replace('name="Places"', 'name=""'));
  return zip.generateAsync({ type: 'nodebuffer' });
}

export const CSV = 'Item,Price,备注\nTea,3.50,绿茶\n"Coffee, black",2.80,\n';

const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG_REL = 'http://schemas.openxmlformats.org/package/2006/relationships';
const CT = 'http://schemas.openxmlformats.org/package/2006/content-types';

export async function docxBytes() {
  const zip = new JSZip();
  zip.file('[Content_Types].xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="${CT}"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`);
  zip.file('_rels/.rels', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="${PKG_REL}"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`);
  const para = (text, bold = false) => `<w:p><w:r>${bold ? '<w:rPr><w:b/><w:sz w:val="36"/></w:rPr>' : ''}<w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;
  zip.file('word/document.xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="${W}" xmlns:r="${REL}"><w:body>${para('Quarterly letter', true)}${para('Dear reader, the numbers went up this quarter.')}${para('季度报告：一切顺利。')}<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`);
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
}

const P = 'http://schemas.openxmlformats.org/presentationml/2006/main';
const A = 'http://schemas.openxmlformats.org/drawingml/2006/main';

export async function pptxBytes() {
  const zip = new JSZip();
  const slides = [
    ['Launch plan', 'Ship the preview panel'],
    ['Next steps', '测试每一种文件'],
  ];
  zip.file('[Content_Types].xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="${CT}"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>${slides
    .map((_, i) => `<Override PartName="/ppt/slides/slide${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>`)
    .join('')}</Types>`);
  zip.file('_rels/.rels', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="${PKG_REL}"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="ppt/presentation.xml"/></Relationships>`);
  zip.file('ppt/presentation.xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:presentation xmlns:p="${P}" xmlns:a="${A}" xmlns:r="${REL}"><p:sldIdLst>${slides.map((_, i) => `<p:sldId id="${256 + i}" r:id="rId${i + 1}"/>`).join('')}</p:sldIdLst><p:sldSz cx="9144000" cy="5143500"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>`);
  zip.file('ppt/_rels/presentation.xml.rels', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="${PKG_REL}">${slides.map((_, i) => `<Relationship Id="rId${i + 1}" Type="${REL}/slide" Target="slides/slide${i + 1}.xml"/>`).join('')}</Relationships>`);
  const shape = (id, y, h, size, text) => `<p:sp><p:nvSpPr><p:cNvPr id="${id}" name="Text ${id}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="457200" y="${y}"/><a:ext cx="8229600" cy="${h}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="${size}"/><a:t>${text}</a:t></a:r></a:p></p:txBody></p:sp>`;
  slides.forEach(([title, body], i) => {
    zip.file(`ppt/slides/slide${i + 1}.xml`, `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sld xmlns:p="${P}" xmlns:a="${A}" xmlns:r="${REL}"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>${shape(2, 457200, 914400, 4000, title)}${shape(3, 1600200, 1828800, 2400, body)}</p:spTree></p:cSld></p:sld>`);
    zip.file(`ppt/slides/_rels/slide${i + 1}.xml.rels`, `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="${PKG_REL}"/>`);
  });
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
}

export const MARKDOWN = `# Release notes

Everything the agent **changed** this week.

| Area | State |
| --- | --- |
| Preview | done |
| Export | pending |

\`\`\`js
console.log('hello');
\`\`\`

<script>window.__markdownScriptRan = true</script>
<img src=x onerror="window.__markdownScriptRan = true">
`;

/** Writes every fixture into `dir`; answers the names. */
export async function writeFixtures(dir) {
  const pdf = pdfBytes(3);
  const xlsx = await xlsxBytes();
  const docx = await docxBytes();
  const pptx = await pptxBytes();
  const files = {
    'report.pdf': pdf,
    'photo.png': pngBytes(),
    'logo.svg': SVG,
    'data.xlsx': xlsx,
    'prices.csv': CSV,
    'letter.docx': docx,
    'deck.pptx': pptx,
    'notes.md': MARKDOWN,
    'notes.txt': 'plain text\n',
    // Crafted and truncated files
    'cut.pdf': pdf.subarray(0, 40),
    'junk.pdf': Buffer.from('%PDF-1.7\n' + 'garbage '.repeat(200)),
    'cut.xlsx': xlsx.subarray(0, Math.floor(xlsx.length / 2)),
    'cut.docx': docx.subarray(0, Math.floor(docx.length / 2)),
    'old.doc': Buffer.concat([Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]), Buffer.alloc(2000, 7)]),
    'cut.pptx': pptx.subarray(0, Math.floor(pptx.length / 2)),
    'fake.pptx': Buffer.from('PK\u0003\u0004 not really a presentation'),
  };
  for (const [name, data] of Object.entries(files)) writeFileSync(join(dir, name), data);
  return Object.keys(files);
}
