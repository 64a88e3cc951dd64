'use strict';

// The page of `vistrel-photos serve`. Photos go to the server as their bytes;
// faces come back with their boxes, descriptors and nearest enrolled entry.
// Labels are buttons over the photo: text in the document, never markup built
// from names, which any client of the service may have saved.

const DEFAULT_THRESHOLD = 0.36;

const state = {
  threshold: DEFAULT_THRESHOLD,
  maxUploadBytes: Infinity,
  photos: [],
  enrolling: null,
  labelRounds: 0,
};

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function showMessage(text) {
  $('message').textContent = text;
}

async function readReply(response) {
  let reply;
  try {
    reply = await response.json();
  } catch {
    throw new Error(`the page's server answered status ${response.status} without a reply`);
  }
  if (!response.ok) throw new Error(reply.error || `status ${response.status}`);
  return reply;
}

async function post(path, body) {
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch {
    throw new Error("the page's server does not answer; is vistrel-photos serve still running?");
  }
  return readReply(response);
}

async function refreshStatus() {
  const status = $('status');
  try {
    const reply = await readReply(await fetch('/api/status'));
    state.maxUploadBytes = reply.maxUploadBytes;
    status.textContent = `${reply.faces} face${reply.faces === 1 ? '' : 's'} enrolled · service ${reply.service}`;
    status.classList.remove('error');
    const list = $('known-names');
    list.replaceChildren(...reply.names.map((name) => {
      const option = document.createElement('option');
      option.value = name;
      return option;
    }));
  } catch (err) {
    status.textContent = err.message;
    status.classList.add('error');
  }
}

function isKnown(face) {
  return face.nearest.name !== '' && face.nearest.distance <= state.threshold;
}

function labelFace(face) {
  const known = isKnown(face);
  face.label.textContent = `${known ? face.nearest.name : 'unknown'} ${face.nearest.distance.toFixed(2)}`;
  face.button.classList.toggle('known', known);
  face.button.classList.toggle('unknown', !known);
}

function labelAll() {
  for (const photo of state.photos) photo.faces.forEach(labelFace);
}

// Searches every shown face again (after an enrolment) and labels it anew.
async function searchAgain() {
  try {
    for (const photo of state.photos) {
      if (photo.faces.length === 0) continue;
      const reply = await post('/api/search', { descriptors: photo.faces.map((face) => face.descriptor) });
      photo.faces.forEach((face, i) => {
        face.nearest = reply.nearest[i];
      });
    }
    labelAll();
  } catch (err) {
    showMessage(`The labels could not be refreshed: ${err.message}`);
  }
  state.labelRounds += 1;
  document.body.dataset.labelRounds = String(state.labelRounds);
}

function percent(part, whole) {
  return `${(100 * part) / whole}%`;
}

function showFaces(photo, reply) {
  const frame = element('div', 'frame');
  const image = element('img');
  image.src = photo.url;
  image.alt = photo.name;
  image.width = reply.width;
  image.height = reply.height;
  frame.append(image);
  photo.faces = reply.faces.map(({ box, descriptor, nearest }, i) => {
    const button = element('button', 'face');
    button.type = 'button';
    button.title = 'Enrol this face under a name';
    button.dataset.box = `${box.x},${box.y},${box.width},${box.height}`;
    button.style.left = percent(box.x, reply.width);
    button.style.top = percent(box.y, reply.height);
    button.style.width = percent(box.width, reply.width);
    button.style.height = percent(box.height, reply.height);
    // A label goes above its box, or inside when the photo ends there; it
    // ends at the box's right edge near the photo's right edge.
    if (box.y < reply.height * 0.04) button.classList.add('at-top');
    if (box.x + box.width > reply.width * 0.85) button.classList.add('at-right');
    const label = element('span', 'label');
    button.append(label);
    const face = { index: i + 1, box, descriptor, nearest, button, label };
    button.addEventListener('click', () => openEnrol(photo, face));
    labelFace(face);
    frame.append(button);
    return face;
  });
  photo.figure.prepend(frame);
  const count = photo.faces.length;
  photo.caption.textContent = `${photo.name}: ${count === 0 ? 'no face found' : `${count} face${count === 1 ? '' : 's'}`}`;
}

function upload(photo, file) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', '/api/photos');
    request.setRequestHeader('Content-Type', 'application/octet-stream');
    request.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) photo.progress.value = event.loaded / event.total;
    });
    request.upload.addEventListener('load', () => {
      photo.progress.removeAttribute('value');
      photo.caption.textContent = `${photo.name}: finding faces…`;
    });
    request.addEventListener('load', () => {
      let reply = null;
      try {
        reply = JSON.parse(request.responseText);
      } catch {
        // reported below
      }
      if (request.status === 200 && reply) resolve(reply);
      else reject(new Error((reply && reply.error) || `status ${request.status}`));
    });
    request.addEventListener('error', () =>
      reject(new Error("the page's server does not answer; is vistrel-photos serve still running?")));
    request.send(file);
  });
}

async function addPhoto(file) {
  const figure = element('figure', 'photo');
  figure.dataset.state = 'working';
  const caption = element('figcaption', '', `${file.name}: uploading…`);
  const progress = element('progress');
  progress.max = 1;
  progress.value = 0;
  const problem = element('p', 'message');
  figure.append(caption, progress, problem);
  $('photos').append(figure);
  const photo = { name: file.name, figure, caption, progress, faces: [], url: null };
  try {
    if (file.size > state.maxUploadBytes) {
      throw new Error(`larger than ${state.maxUploadBytes / (1024 * 1024)} MiB`);
    }
    const reply = await upload(photo, file);
    photo.url = URL.createObjectURL(file);
    showFaces(photo, reply);
    state.photos.push(photo);
    figure.dataset.state = 'done';
  } catch (err) {
    caption.textContent = file.name;
    problem.textContent = `${file.name}: ${err.message}`;
    figure.dataset.state = 'failed';
  } finally {
    progress.remove();
  }
}

async function addPhotos(files) {
  showMessage('');
  for (const file of files) await addPhoto(file);
  await refreshStatus();
}

function openEnrol(photo, face) {
  state.enrolling = { photo, face };
  const { x, y, width, height } = face.box;
  $('enrol-face').textContent =
    `Face ${face.index} of ${photo.name} (at ${x},${y}, ${width}×${height} pixels), now labelled “${face.label.textContent}”.`;
  $('enrol-message').textContent = '';
  $('enrol-name').value = '';
  $('enrol-dialog').showModal();
  $('enrol-name').focus();
}

async function enrol(event) {
  event.preventDefault();
  const { face } = state.enrolling;
  const name = $('enrol-name').value.trim();
  if (name === '') {
    $('enrol-message').textContent = 'Type a name first.';
    return;
  }
  const submit = $('enrol-submit');
  submit.disabled = true;
  try {
    await post('/api/enrol', { descriptor: face.descriptor, name });
    $('enrol-dialog').close();
    face.button.focus();
    showMessage('');
    await searchAgain();
    await refreshStatus();
  } catch (err) {
    $('enrol-message').textContent = err.message;
  } finally {
    submit.disabled = false;
  }
}

function imageFiles(list) {
  return [...list].filter((file) => /^image\/(jpeg|png)$/.test(file.type) || /\.(jpe?g|png)$/i.test(file.name));
}

function start() {
  $('photo-input').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    addPhotos(files);
  });
  $('threshold').addEventListener('input', (event) => {
    const value = Number(event.target.value);
    if (event.target.value.trim() !== '' && Number.isFinite(value) && value >= 0) {
      state.threshold = value;
      labelAll();
    }
  });
  const zone = document.documentElement;
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  zone.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    const files = imageFiles(event.dataTransfer.files);
    if (files.length === 0) showMessage('Only JPEG and PNG photos can be dropped here.');
    else addPhotos(files);
  });
  $('enrol-form').addEventListener('submit', enrol);
  $('enrol-cancel').addEventListener('click', () => $('enrol-dialog').close());
  refreshStatus();
}

start();
